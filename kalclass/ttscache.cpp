// The speech cache: one file per synthesis, "<sha-256>.wav", written under a
// temporary name and renamed into place, so that a reader (or another
// process sharing the directory) never sees half a file.
#include "kalclass/ttscache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <kalcore/pmetrics.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Counted for every cache of the process.
struct CacheMetrics {
  PMetrics::Counter& hits = PMetrics::Registry::Default().AddCounter(
      "vocarta_speech_cache_hits_total", "Speech taken from the speech cache");
  PMetrics::Counter& shared = PMetrics::Registry::Default().AddCounter(
      "vocarta_speech_cache_shared_total", "Speech that waited for the same text's synthesis by another call");
  PMetrics::Counter& evictions = PMetrics::Registry::Default().AddCounter(
      "vocarta_speech_cache_evictions_total", "Speech files removed to keep the speech cache within its bounds");
};

CacheMetrics& Metrics()
{
  // Built on the first call, which C++ makes once even when threads race, so the counters are
  // registered a single time and shared by each cache object.
  static CacheMetrics metrics;
  return metrics;
}

constexpr size_t KeyLength = 64;  // hex digits of a SHA-256
// A temporary file this old was left by a synthesis that never finished.
constexpr time_t StalePartSeconds = 3600;

// Upper-case digits are refused because MakeKey writes lower-case ones; TakeOverFiles relies on
// this to leave foreign files alone.
bool IsKey(const std::string& name)
{
  return name.size() == KeyLength &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Owns a descriptor and closes it at the end of the scope. A negative one is allowed, so the
// result of open can be wrapped before it is tested; copying is barred because two owners would
// close the same number twice.
struct FD {
  int fd;
  explicit FD(int fd) : fd(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD()
  {
    if (fd >= 0)
      ::close(fd);
  }
};

// Copies all of `in` into `target`, made mode 0600 when it is new.
bool CopyInto(int in, const PFilePath& target)
{
  FD out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.fd < 0) {
    PTRACE(2, "TTS\tCannot write speech to " << target << ": " << std::strerror(errno));
    return false;
  }
  // The kernel's own copy is tried first. With null offsets it advances both file positions, so
  // when it turns out to be unsupported the read and write loop carries on from the same place.
  bool kernelCopy = true;
  char buffer[65536];
  for (;;) {
    ssize_t n;
    if (kernelCopy) {
      n = ::copy_file_range(in, nullptr, out.fd, nullptr, 1 << 20, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernelCopy = false;
        continue;
      }
    } else {
      n = ::read(in, buffer, sizeof(buffer));
      // A write may take only part of the buffer: of 65536 bytes read, a first write of 40000
      // leaves 25536 for the next round.
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out.fd, buffer + done, size_t(n - done));
        if (w < 0 && errno == EINTR)
          continue;
        if (w <= 0) {
          n = -1;
          break;
        }
        done += w;
      }
    }
    // Zero means the end of the input in both ways of copying. An interrupted call passes both
    // tests and is simply repeated.
    if (n == 0)
      return true;
    if (n < 0 && errno != EINTR) {
      PTRACE(2, "TTS\tCannot copy speech to " << target << ": " << std::strerror(errno));
      return false;
    }
  }
}

}  // namespace

PSpeechCache::PSpeechCache(const PString& dir, PINDEX files, uint64_t bytes)
    : directory(dir), maxFiles(files), maxBytes(bytes)
{
  // An existing directory is accepted here and examined below. Each early return leaves `usable`
  // false, which makes Obtain synthesise straight into the target.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    PTRACE(1, "TTS\tCannot make the speech cache " << directory << ": " << std::strerror(errno)
                                                   << "; speech is not cached");
    return;
  }
  struct stat info;
  // lstat does not follow a symbolic link, so a link in place of the directory is refused too.
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    PTRACE(1, "TTS\tSpeech cache " << directory
                                    << " is not a directory of ours that only we can write; speech is not cached");
    return;
  }
  usable = maxFiles > 0 && maxBytes > 0;
  if (usable)
    TakeOverFiles();
}

PSpeechCache::~PSpeechCache() = default;

PString PSpeechCache::MakeKey(const PString& engine, const PString& voice, unsigned sampleRate, const PString& text)
{
  // Each part ends in a NUL, so that no two different lists join alike.
  std::string material;
  // Without the separators, engine "ab" with voice "c" and engine "a" with voice "bc" would give
  // the same key.
  for (const PString* part : {&engine, &voice})
    material.append(part->str()).push_back('\0');
  material.append(std::to_string(sampleRate)).push_back('\0');
  material.append(text.str());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(material.data(), material.size(), digest, &length, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string key;
  // Each byte gives two digits, high half first, so 0x3f becomes "3f" and the 32 bytes of the
  // digest make KeyLength characters.
  for (unsigned i = 0; i < length; ++i) {
    key += hex[digest[i] >> 4];
    key += hex[digest[i] & 15];
  }
  return PString(key);
}

PString PSpeechCache::FileOf(const PString& key) const { return directory + "/" + key + ".wav"; }

void PSpeechCache::TakeOverFiles()
{
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr)
    return;
  struct Found {
    time_t used;
    PString key;
    uint64_t bytes;
  };
  std::vector<Found> found;
  const time_t now = ::time(nullptr);
  while (dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    struct stat info;
    if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
      continue;
    // A younger temporary file may belong to another process that is still synthesising, so it
    // stays.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
      if (now - info.st_mtime > StalePartSeconds)
        ::unlinkat(::dirfd(dir), name.c_str(), 0);
      continue;
    }
    if (name.size() == KeyLength + 4 && name.compare(KeyLength, 4, ".wav") == 0 && IsKey(name.substr(0, KeyLength)))
      found.push_back({info.st_mtime, PString(name.substr(0, KeyLength)), uint64_t(info.st_size)});
  }
  ::closedir(dir);

  // Insert appends to `recent`, so going from oldest to newest leaves the list in order of use,
  // and Evict then removes the oldest files first.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.used < b.used; });
  std::lock_guard<std::mutex> lock(mutex);
  for (const Found& f : found)
    Insert(f.key, f.bytes);
  Evict();
  if (!found.empty())
    PTRACE(3, "TTS\tSpeech cache " << directory << " holds " << entries.size() << " files of earlier runs");
}

void PSpeechCache::Touch(Entry& entry, const PString& key)
{
  // Erasing the node invalidates the stored iterator, hence the new one is saved at once. `key`
  // must not refer to the string inside that node.
  recent.erase(entry.use);
  entry.use = recent.insert(recent.end(), key);
}

void PSpeechCache::Insert(const PString& key, uint64_t bytes)
{
  auto it = entries.find(key);
  if (it != entries.end()) {
    // The old size goes out before the new one is added below: replacing 300 bytes by 500 raises
    // the total by 200.
    totalBytes -= it->second.bytes;
    it->second.bytes = bytes;
    Touch(it->second, key);
  } else {
    Entry entry;
    entry.bytes = bytes;
    entry.use = recent.insert(recent.end(), key);
    entries.emplace(key, entry);
  }
  totalBytes += bytes;
}

void PSpeechCache::Evict()
{
  // Both bounds must hold before it stops. With maxBytes 100 and files of 40, 50 and 30 bytes,
  // oldest first, the total of 120 drops to 80 after one removal.
  while (!recent.empty() && (entries.size() > maxFiles || totalBytes > maxBytes)) {
    // A copy, since pop_front destroys the string in the list.
    const PString key = recent.front();
    recent.pop_front();
    auto it = entries.find(key);
    if (it != entries.end()) {
      totalBytes -= it->second.bytes;
      entries.erase(it);
    }
    ::unlink(FileOf(key).c_str());
    statistics.evictions++;
    Metrics().evictions.Increment();
  }
}

int PSpeechCache::OpenKept(const PString& key)
{
  auto it = entries.find(key);
  if (it == entries.end())
    return -1;
  const int fd = ::open(FileOf(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Removed behind our back (another process's eviction, a cleanup).
    totalBytes -= it->second.bytes;
    recent.erase(it->second.use);
    entries.erase(it);
    return -1;
  }
  Touch(it->second, key);
  return fd;
}

bool PSpeechCache::Obtain(const PString& key, const PFilePath& target, const Synthesiser& synthesise)
{
  if (!usable)
    return synthesise(target);

  std::shared_ptr<Flight> flight;
  PString part;
  {
    std::unique_lock<std::mutex> lock(mutex);
    for (bool waited = false;;) {
      // Opened under the lock, so that an eviction meanwhile cannot take
      // the file from under the copy.
      FD kept(OpenKept(key));
      if (kept.fd >= 0) {
        if (!waited) {
          statistics.hits++;
          Metrics().hits.Increment();
        }
        lock.unlock();
        // The time of use orders the files when a later run takes them over.
        ::futimens(kept.fd, nullptr);
        // The copy runs without the lock, so other calls are not held up. The open descriptor
        // keeps the data readable even if the file is evicted meanwhile.
        return CopyInto(kept.fd, target);
      }
      auto other = flights.find(key);
      // Nobody is making this key, so this caller will. The lock stays held until the flight is
      // registered, or two callers could both start.
      if (other == flights.end())
        break;
      if (!waited) {
        statistics.shared++;
        Metrics().shared.Increment();
      }
      waited = true;
      // Holds the flight alive, because its maker erases it from the map before this thread wakes.
      std::shared_ptr<Flight> theirs = other->second;
      flightDone.wait(lock, [&] { return theirs->done; });
      // After a success the loop looks for the kept file again. If it was too large to keep or is
      // already evicted, this caller synthesises it itself.
      if (!theirs->ok)
        return false;  // the same text fails the same way
    }
    flight = std::make_shared<Flight>();
    flights.emplace(key, flight);
    statistics.syntheses++;
    // Process id and counter keep the names of concurrent syntheses apart, and being in the same
    // directory lets rename replace the final name in one step.
    part = directory + "/" + key + "." + PString::Num((unsigned long long)::getpid()) + "." +
           PString::Num((unsigned long long)nextPart++) + ".part";
  }

  // Runs unlocked, so slow synthesis blocks only callers waiting for this key.
  bool ok = synthesise(part);
  struct stat info;
  uint64_t bytes = 0;
  if (ok && ::stat(part.c_str(), &info) == 0)
    bytes = uint64_t(info.st_size);
  else
    ok = false;
  if (ok) {
    // Copied before the rename, while the file still has a name no eviction knows; the caller also
    // gets its speech when the file is not kept.
    FD made(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    ok = made.fd >= 0 && CopyInto(made.fd, target);
  }

  std::lock_guard<std::mutex> lock(mutex);
  // A file larger than the whole cache is used once and not kept.
  if (ok && bytes <= maxBytes && ::rename(part.c_str(), FileOf(key).c_str()) == 0) {
    // The entry is added only once the file has its final name, and Evict may then remove older
    // ones to make room.
    Insert(key, bytes);
    Evict();
  } else
    ::unlink(part.c_str());
  if (!ok)
    statistics.failures++;
  // The result is set before `done` and under the mutex, so a woken waiter reads a settled value.
  // Erasing the flight lets a later call try again after a failure.
  flight->ok = ok;
  flight->done = true;
  flights.erase(key);
  flightDone.notify_all();
  return ok;
}

PSpeechCache::Statistics PSpeechCache::GetStatistics() const
{
  std::lock_guard<std::mutex> lock(mutex);
  Statistics s = statistics;
  // The file count and size come from the live index, not from the running counters.
  s.files = entries.size();
  s.bytes = totalBytes;
  return s;
}
