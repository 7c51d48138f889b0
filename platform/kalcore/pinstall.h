// Installation settings: the secrets of one installation, kept apart from the
// configuration store in a file only the service's user may read.
#pragma once

#include "kalcore/containers.h"
#include "kalcore/pfile.h"
#include "kalcore/pstring.h"

// The file lies beside the configuration store and is named after it: store
// "vocarta.ini" -> "vocarta-install.ini". It is created with mode 0600 when
// missing, holding:
//   Admin Password       the default administrator password ("bluepine")
//   Password Key         32 hex digits: 16 random bytes, the key of password fields
//   Signature Key        32 hex digits: 16 random bytes, the key of signed pages
//   TLS No Verify Hosts  host names, separated by commas or spaces, whose
//                        certificates the HTTPS client does not check (empty)
// Keys missing from an existing file are added; a malformed file is refused
// and left as it is.
class PInstallSettings {
 public:
  static constexpr const char* AdminPassword = "Admin Password";
  static constexpr const char* PasswordKey = "Password Key";
  static constexpr const char* SignatureKey = "Signature Key";
  static constexpr const char* TLSNoVerifyHosts = "TLS No Verify Hosts";
  static constexpr PINDEX KeySize = 16;

  // Reads (creating or completing when needed) `file`, or the default file
  // when empty. False, with GetLoadError set and the settings in force
  // unchanged, when the file cannot be read, written or parsed.
  static bool Load(const PFilePath& file = PFilePath());

  // Settings in memory only (fresh random keys, the default password), no
  // file: for runs that will not start the service.
  static void UseMemoryOnly();

  // When nothing was loaded yet, these load the default file first; if that
  // fails they fall back to settings kept in memory only (fresh random keys,
  // the default password).
  static PString GetString(const PString& key, const PString& dflt = "");
  // The 16 bytes of "Password Key" or "Signature Key"; empty for any other name.
  static PBYTEArray GetKey(const PString& name);
  // The host names of "TLS No Verify Hosts".
  static PStringArray GetNoVerifyHosts();
  // Whether certificates of `host` go unchecked (names compare ignoring case).
  static bool IsNoVerifyHost(const PString& host);

  // The file in force; empty when the settings are held in memory only.
  static PFilePath GetFile();
  // Where the default file is: beside the configuration store.
  static PFilePath GetDefaultFile();
  // Why the last Load failed; empty after a successful one.
  static PString GetLoadError();
};
