// The pieces every administration page shares, and the welcome page.
#include "vocarta/pages.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "kalclass/httpform.h"
#include "vocarta/endpoint.h"
#include "vocarta/main.h"
#include "vocarta/parameters.h"

namespace vocarta_pages {

// Copies the bytes, so the caller's data needn't outlive the constructor.
MemoryResource::MemoryResource(const PURL& url, const PString& type, const void* data, size_t size)
    : PHTTPResource(url, type) {
  const auto* first = static_cast<const BYTE*>(data);
  bytes.assign(first, first + size);
}

// The size is set here, ahead of the data, so that the headers can state it.
bool MemoryResource::LoadHeaders(PHTTPRequest& request) {
  request.contentSize = static_cast<PINDEX>(bytes.size());
  return true;
}

// Hands over the whole content at once; false says that no further piece follows.
bool MemoryResource::LoadData(PHTTPRequest&, PBYTEArray& data) {
  data = bytes;
  return false;
}

PString Escape(const PString& text) {
  return PHTML::Escape(text);
}

// The common path of the administration pages: the derived class makes the text, then the macros
// in it are expanded, on each request.
PString AdminPage::LoadText(PHTTPRequest& request) {
  PString text = MakeText(request);
  // Values in the text are escaped, '#' too: only the page's own macros expand.
  PServiceHTML::ProcessMacros(request, text, PString(), PServiceHTML::NoOptions);
  return text;
}

bool AdminPage::GetExpirationDate(PTime& when) {
  when = PServiceExpiryTime();
  return true;
}

// Used both for registering the downloads and for the links on the call log page, so the two can't
// drift apart.
const char* const LogDownloadURL = "call_log.csv";
const char* const DetailDownloadURL = "call_detail.jsonl";

// The base class gets an empty path, because the real one is asked from pathOf at each request.
FileDownload::FileDownload(const PURL& url, const PString& fileType, PathOf path, const PHTTPAuthority& auth)
    // Not a text type for the resource, so that the file is sent in pieces
    // as it is read; the reply names its real type.
    : PHTTPFile(url, PFilePath(), "application/octet-stream", auth), type(fileType), pathOf(std::move(path)) {}

// Finds and opens the file for this one request, then sets its size, type and download name.
// Without a usable file the answer is 404.
bool FileDownload::LoadHeaders(PHTTPRequest& request) {
  // The cast isn't checked at run time: this resource's requests have to be file requests, as the
  // open file is kept in them.
  auto& fileRequest = static_cast<PHTTPFileRequest&>(request);
  PFilePath path = pathOf();
  PFileInfo info;
  // The type is checked before Open, so a directory is turned down and a named pipe, whose opening
  // could block, is never opened.
  if (path.IsEmpty() || !PFile::GetInfo(path, info) || info.type != PFileInfo::RegularFile ||
      !fileRequest.file.Open(path, PFile::ReadOnly)) {
    request.code = PHTTP::NotFound;
    return false;
  }
  request.contentSize = static_cast<PINDEX>(fileRequest.file.GetLength());
  request.outMIME.SetAt(PHTTP::ContentTypeTag, type);
  PString name = path;
  // Only the last part of the path is offered as the name, so the server's directories don't
  // appear in the header.
  PINDEX slash = name.FindLast('/');
  if (slash != P_MAX_INDEX)
    name = name.Mid(slash + 1);
  // The name as a token of safe characters only: it goes into a header.
  PString safe;
  for (char c : name.str())
    safe += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ? c : '_';
  // A file called "call log.csv" is offered as "call_log.csv".
  request.outMIME.SetAt("Content-Disposition", "attachment; filename=\"" + safe + "\"");
  return true;
}

}  // namespace vocarta_pages

// Matches each field of the form to the parameter table by its full name and builds its help from
// that row. Fields not in the table keep the help they have.
void Vocarta::DescribeParameters(PHTTPForm& form) {
  PHTTPCompositeField& fields = form.GetFields();
  for (PINDEX i = 0; i < fields.GetCount(); ++i) {
    PHTTPField& field = fields[i];
    const Parameters::Parameter* row = Parameters::Find(field.GetFullName());
    if (row == nullptr)
      continue;
    // A row may have no help text; it then starts empty and may still get its default below.
    PString help = row->help != nullptr ? PString(row->help) : PString();
    if (!help.IsEmpty())
      help = help.Left(1).ToUpper() + help.Mid(1);
    // "port to listen on" with default "5060" becomes "Port to listen on. Default: 5060", and an
    // empty default reads "none". A password's default is never shown, and text that already
    // mentions a default gets no second one.
    if (row->defaultValue != nullptr && row->kind != Parameters::Kind::Password &&
        PCaselessString(help).Find("default") == P_MAX_INDEX)
      help += PString(help.IsEmpty() ? "" : ". ") + "Default: " + (*row->defaultValue != '\0' ? row->defaultValue : "none");
    field.SetHelp(help);
  }
}

// Gives the text for a macro name this service knows. True with an empty out means the macro is
// known but has nothing to show; false means the name isn't one of ours.
bool Vocarta::PageMacro(const PCaselessString& name, PString& out) {
  if (name == "PasswordNotice") {
    out = defaultPassword ? PString("<P class=\"notice\" role=\"alert\"><STRONG>The administrator password is still "
                                    "the installation's default.</STRONG> Anyone who knows it can change this "
                                    "service: <A href=\"/Parameters#field-Admin-Password\">set a password of your "
                                    "own</A>.</P>\r\n")
                          : PString();
    return true;
  }
  return false;
}

// Puts in the macro and not the notice itself, so PageMacro decides at each expansion. The notice
// then goes away once the password is changed, without the text being built again.
PString Vocarta::GetPageGraphic() {
  return PSecureHTTPServiceProcess::GetPageGraphic() + "<!--#macro PasswordNotice-->";
}

// Builds the list of links from a table. The names and descriptions are written as markup without
// escaping, so they must stay plain text.
PString Vocarta::BuildWelcomePage() {
  struct Link {
    const char* target;
    const char* name;
    const char* what;
  };
  std::vector<Link> links = {
      {"Parameters", "System Parameters", "the settings of the service, its ports and its password"},
      {"Calls", "Calls in progress", "who is calling now, with a way to clear a call"},
      {"CallLog", "Call log", "the calls that have ended, newest first"},
      {"monitor.txt", "Monitor", "the state of the service as plain text"},
      {"metrics", "Metrics", "counters for a monitoring system (Prometheus text format)"},
      {"health", "Health", "whether both listeners are open, for probes"},
  };
  PFilePath logFile;
  // The log links appear only if the system log goes to a named file; "-" doesn't count as one.
  if (PSystemLog::IsLoggingToFile(&logFile) && !logFile.IsEmpty() && logFile != "-") {
    links.push_back({"logfile.txt", "Full Log File", "the system log"});
    links.push_back({"tail_logfile", "Tail Log File", "the end of the system log"});
  }
  PHTML html;
  html.SetLanguage("en");
  // Heading and Body each appear twice in the page: the first opens the element, the second closes
  // it.
  html << PHTML::Title("Welcome to " + GetName()) << PServiceHTML::HeadElements() << PHTML::Body()
       << GetPageGraphic() << PHTML::Heading(1) << "Welcome to " << GetName() << PHTML::Heading(1)
       << "<NAV aria-label=\"Pages\"><UL class=\"pages\">\r\n";
  for (const Link& link : links)
    html << "<LI>" << PHTML::Anchor(link.target) << link.name << PHTML::Anchor() << " <SPAN>" << link.what
         << "</SPAN></LI>\r\n";
  html << "</UL></NAV>" << PHTML::HorizontalRule() << GetCopyrightText() << PHTML::Body();
  html.flush();
  return html;
}

// Registers the fixed resources and the administration pages. Overwrite lets this run again,
// replacing what was registered under the same names. The stylesheet, icon, logo and script are
// given no authority; the pages and downloads are.
void Vocarta::RegisterAdminPages(const PHTTPAuthority& authority) {
  // The leading slash makes the address work from a page at any depth. It must name the same
  // resource as the line below.
  SetStyleSheet("/vocarta.css");
  httpSpace.AddResource(new vocarta_pages::MemoryResource(PURL("vocarta.css"), "text/css", vocarta_pages::StyleSheet,
                                                          std::strlen(vocarta_pages::StyleSheet)),
                        PHTTPSpace::Overwrite);
  SetIcon("/vocarta-icon.svg", "image/svg+xml");
  httpSpace.AddResource(new vocarta_pages::MemoryResource(PURL("vocarta-icon.svg"), "image/svg+xml", vocarta_pages::Icon,
                                                          std::strlen(vocarta_pages::Icon)),
                        PHTTPSpace::Overwrite);
  // A logo file in the program directory is the operator's and stays.
  if (!PFile::Exists(PFilePath(GetFile().GetDirectory(), GetProductInfo().gifFilename)))
    httpSpace.AddResource(new vocarta_pages::MemoryResource(PURL(GetProductInfo().gifFilename), "image/gif",
                                                            vocarta_pages::LogoGIF, vocarta_pages::LogoGIFSize),
                          PHTTPSpace::Overwrite);

  // The name has to match the script address written by CallsPage::MakeText.
  httpSpace.AddResource(new vocarta_pages::MemoryResource(PURL("vocarta-calls.js"), "text/javascript",
                                                          vocarta_pages::CallsScript,
                                                          std::strlen(vocarta_pages::CallsScript)),
                        PHTTPSpace::Overwrite);
  httpSpace.AddResource(new vocarta_pages::CallsPage(*this, authority), PHTTPSpace::Overwrite);
  httpSpace.AddResource(new vocarta_pages::CallLogPage(*this, authority), PHTTPSpace::Overwrite);
  // The lambda asks for the path at each download, so a changed setting takes effect without
  // registering again. It holds this, so the resource must not be used after the service is gone.
  httpSpace.AddResource(new vocarta_pages::FileDownload(PURL(vocarta_pages::LogDownloadURL), "text/csv; charset=utf-8",
                                                        [this] { return GetCallLogFile(); }, authority),
                        PHTTPSpace::Overwrite);
  httpSpace.AddResource(new vocarta_pages::FileDownload(PURL(vocarta_pages::DetailDownloadURL),
                                                        "application/x-ndjson; charset=utf-8",
                                                        [this] { return GetCallDetailFile(); }, authority),
                        PHTTPSpace::Overwrite);
}

// Without an endpoint, before OnStart has made it or after OnStop, there is no call to clear; the
// calls page then reports the call as already ended.
bool Vocarta::ClearActiveCall(const PString& token) {
  return endpoint != nullptr && endpoint->ClearCall(token);
}
