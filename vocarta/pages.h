// The IVR's own administration pages beside the parameters form: their
// shared pieces (logo, stylesheet, notices) and the calls and call log pages.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kalclass/httpsrvr.h"

class Vocarta;
struct CallRecord;

namespace vocarta_pages {

extern const unsigned char LogoGIF[];
extern const size_t LogoGIFSize;
extern const char* const StyleSheet;
extern const char* const Icon;  // SVG

// Fixed bytes served under a URL, of one content type.
class MemoryResource : public PHTTPResource {
  PCLASSINFO(MemoryResource, PHTTPResource)

 public:
  MemoryResource(const PURL& url, const PString& contentType, const void* data, size_t size);

  bool LoadHeaders(PHTTPRequest& request) override;
  bool LoadData(PHTTPRequest& request, PBYTEArray& data) override;

 private:
  PBYTEArray bytes;
};

// Text escaped for a page, '#' included (no macro can come of it).
PString Escape(const PString& text);

// A page made anew for every request behind the login, with the service's
// macros (the default password's notice) expanded; never cached.
class AdminPage : public PHTTPString {
  PCLASSINFO(AdminPage, PHTTPString)

 public:
  AdminPage(const PURL& url, const PHTTPAuthority& auth) : PHTTPString(url, auth) {}

  PString LoadText(PHTTPRequest& request) override;
  bool GetExpirationDate(PTime& when) override;

 protected:
  virtual PString MakeText(PHTTPRequest& request) = 0;
};

// "Calls": the calls in progress; a POST of a call's token clears it.
class CallsPage : public AdminPage {
  PCLASSINFO(CallsPage, AdminPage)

 public:
  CallsPage(Vocarta& process, const PHTTPAuthority& auth);

  bool OnPOST(PHTTPServer& server, const PURL& url, const PMIMEInfo& info, const PStringToString& data,
              const PHTTPConnectionInfo& connectInfo) override;

 protected:
  PString MakeText(PHTTPRequest& request) override;

  Vocarta& process;
};

// The table of calls in progress (the calls page's own part, fetched again
// by its script).
PString CallsTable(const std::vector<CallRecord>& calls, const PTime& now);
extern const char* const CallsScript;

// "CallLog": the last records of the call log and of the call detail file.
class CallLogPage : public AdminPage {
  PCLASSINFO(CallLogPage, AdminPage)

 public:
  static constexpr size_t MaxRecords = 200;
  CallLogPage(Vocarta& process, const PHTTPAuthority& auth);

 protected:
  PString MakeText(PHTTPRequest& request) override;

  Vocarta& process;
};

extern const char* const LogDownloadURL;
extern const char* const DetailDownloadURL;

// The whole of a file whose name can change while the service runs, sent
// in pieces as an attachment of the given type.
class FileDownload : public PHTTPFile {
  PCLASSINFO(FileDownload, PHTTPFile)

 public:
  using PathOf = std::function<PFilePath()>;
  FileDownload(const PURL& url, const PString& type, PathOf path, const PHTTPAuthority& auth);

  bool LoadHeaders(PHTTPRequest& request) override;

 private:
  PString type;
  PathOf pathOf;
};

// The last `count` non-empty lines of a file (without their line ends),
// read from its end; `whole` is false when earlier lines were left out.
std::vector<std::string> TailLines(const PFilePath& file, size_t count, bool& whole);
// The fields of one comma-separated line, quotes as the call log writes them.
std::vector<PString> SplitCSV(const std::string& line);
// The members of a JSON object of plain values: strings unescaped, null
// empty, numbers, booleans and arrays as written. False when it is not one.
bool ReadFlatJSON(const std::string& text, std::map<std::string, PString>& values);

}  // namespace vocarta_pages
