// Synthesised speech kept on disk, so that a sentence spoken on every call
// is synthesised once: files named after a digest of what was said, how
// and by which voice, bounded in number and bytes, the least recently used
// going first. One cache serves every call of the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include <kalcore/kalcore.h>

class PSpeechCache : public PObject {
  PCLASSINFO(PSpeechCache, PObject)

 public:
  static constexpr PINDEX DefaultMaxFiles = 1000;
  static constexpr uint64_t DefaultMaxBytes = 128ull * 1024 * 1024;

  // Keeps its files in `directory`, made (mode 0700) when missing. Files
  // left there by an earlier run are taken over, oldest first out. The
  // directory must be ours and writable by nobody else, or nothing is cached.
  explicit PSpeechCache(const PString& directory, PINDEX maxFiles = DefaultMaxFiles,
                        uint64_t maxBytes = DefaultMaxBytes);
  ~PSpeechCache() override;
  PSpeechCache(const PSpeechCache&) = delete;
  PSpeechCache& operator=(const PSpeechCache&) = delete;

  bool IsUsable() const { return usable; }
  const PString& GetDirectory() const { return directory; }

  // The name of one synthesis: the same text by the same engine and voice
  // at the same rate sounds the same.
  static PString MakeKey(const PString& engine, const PString& voice, unsigned sampleRate, const PString& text);

  // Writes the synthesis to `output`; true when it made a speech file there.
  using Synthesiser = std::function<bool(const PFilePath& output)>;

  // Puts the speech of `key` into `target` (replacing what is there): the
  // kept file, or one made now by `synthesise` and kept. Callers asking for
  // the same key at the same time share one synthesis. False when there is
  // no speech (the synthesis failed, or the file could not be written).
  bool Obtain(const PString& key, const PFilePath& target, const Synthesiser& synthesise);

  struct Statistics {
    uint64_t hits = 0;        // served from a kept file
    uint64_t syntheses = 0;   // synthesised for the cache
    uint64_t shared = 0;      // waited for another caller's synthesis
    uint64_t failures = 0;    // syntheses that failed
    uint64_t evictions = 0;   // files removed to stay within the bounds
    PINDEX files = 0;
    uint64_t bytes = 0;
  };
  Statistics GetStatistics() const;

 private:
  struct Entry {
    uint64_t bytes = 0;
    std::list<PString>::iterator use;  // place in `recent`
  };
  struct Flight {
    bool done = false;
    bool ok = false;
  };

  PString FileOf(const PString& key) const;
  void TakeOverFiles();
  // With `mutex` held: the entry is the most recently used.
  void Touch(Entry& entry, const PString& key);
  void Insert(const PString& key, uint64_t bytes);
  void Evict();
  // Opens the kept file of `key` for reading, or -1 (forgetting a file
  // that has gone). With `mutex` held.
  int OpenKept(const PString& key);

  const PString directory;
  const PINDEX maxFiles;
  const uint64_t maxBytes;
  bool usable = false;

  mutable std::mutex mutex;
  std::condition_variable flightDone;
  std::map<PString, Entry> entries;
  std::list<PString> recent;  // least recently used first
  std::map<PString, std::shared_ptr<Flight>> flights;
  uint64_t totalBytes = 0;
  uint64_t nextPart = 0;
  Statistics statistics;
};
