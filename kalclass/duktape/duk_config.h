/* Debian's duktape configuration with the execution time-out check on (and a
   string table that starts small): the packaged library is built without it,
   so the VoiceXML session compiles the packaged source with this
   configuration instead. */
#if !defined(VOCARTA_DUK_CONFIG_H_INCLUDED)
#define VOCARTA_DUK_CONFIG_H_INCLUDED

#include DUK_SYSTEM_CONFIG

#define DUK_USE_INTERRUPT_COUNTER
#undef DUK_USE_EXEC_TIMEOUT_CHECK
#if defined(__cplusplus)
extern "C" {
#endif
duk_bool_t vocarta_duk_exec_timeout(void* udata);
#if defined(__cplusplus)
}
#endif
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) vocarta_duk_exec_timeout(udata)

/* A heap per call: the string table starts small and grows with the strings
   a session makes, instead of 1024 slots from the start. */
#undef DUK_USE_STRTAB_MINSIZE
#define DUK_USE_STRTAB_MINSIZE 64

#endif
