// The session and the web server: fetches with the call's cookies and a
// bounded number of redirects, and the elements that talk to a server:
// <submit>, <data> and <subdialog> with <return>.
#include <algorithm>

#include "kalclass/cypher.h"
#include "kalclass/httpclient.h"
#include "kalclass/vxml.h"
#include "kalclass/vxmlutil.h"

namespace {

// Takes a range whose elements have name and value members. The fields a=1 and b=2 give "a=1&b=2".
// The separator test works because the first pair leaves at least its "=" in the text, even when
// its name and value are both empty.
template <class Fields>
PString UrlEncoded(const Fields& fields)
{
  PString text;
  for (const auto& field : fields) {
    const PString& name = field.name;
    const PString& value = field.value;
    if (!text.IsEmpty())
      text += "&";
    text += PURL::TranslateString(name, PURL::QueryTranslation) + "=" +
            PURL::TranslateString(value, PURL::QueryTranslation);
  }
  return text;
}

// The length is checked before the buffer is allocated, so a file over maxSize fails instead of
// being cut short. An empty file succeeds with empty text. On failure the caller's text is left as
// it was.
bool ReadWholeFile(const PFilePath& path, PString& text, PINDEX maxSize)
{
  PFile file;
  if (!file.Open(path, PFile::ReadOnly))
    return false;
  const off_t length = file.GetLength();
  if (length < 0 || length > off_t(maxSize))
    return false;
  std::string data(size_t(length), '\0');
  if (length > 0 && !file.ReadBlock(data.data(), PINDEX(length)))
    return false;
  text = PString(std::move(data));
  return true;
}

}  // namespace

// ---------------------------------------------------------------- fetching

int PVXMLSession::GetFetchTimeoutFor(PXMLElement& element) const
{
  // The element's own attribute wins over the session property, which wins over the session's
  // default timeout. The result is in milliseconds.
  PString text = element.GetAttribute("fetchtimeout");
  if (text.IsEmpty())
    text = GetProperty("fetchtimeout", PString());
  if (text.IsEmpty())
    return int(GetFetchTimeout().GetMilliSeconds());
  // A duration that parses to zero or less becomes 1 ms.
  return std::max(1, PVXMLUtil::ParseDuration(text));
}

// Decides by where the current document came from: a file address is refused once rootURL is http
// or https, so a page from the web cannot pull in local files. Other schemes pass here and are
// sorted out by FetchURL.
bool PVXMLSession::MayFetch(const PURL& url) const
{
  if (!(PCaselessString(url.GetScheme()) == "file"))
    return true;
  const PCaselessString scheme = rootURL.GetScheme();
  if (scheme != "http" && scheme != "https")
    return true;
  PTRACE(2, "PVXML\tRefused " << url << ": the document " << rootURL << " is not a local file");
  return false;
}

int PVXMLSession::GetMaxAgeFor(PXMLElement& element, const char* property) const
{
  PString text = element.GetAttribute("maxage").Trim();
  if (text.IsEmpty())
    text = GetProperty(property, PString()).Trim();
  // -1 means that no age was given, which is different from an age of 0.
  if (text.IsEmpty())
    return -1;
  // Seconds, as in HTTP.
  return int(std::min<long>(std::max<long>(text.AsInteger(), 0), 86400)) * 1000;
}

// Local files are read directly; web addresses go through a loop that makes one request per pass
// until a reply is final. Failures are traced and reported by the return value alone, leaving the
// caller to raise an event. finalURL is set on success and is the address after redirects, not the
// one asked for.
bool PVXMLSession::FetchURL(const PString& methodName, const PURL& start, const PString& contentType,
                            const PString& body, int timeoutMs, PString& result, PString& resultType, PURL& finalURL)
{
  result.MakeEmpty();
  resultType.MakeEmpty();
  PString method = methodName.IsEmpty() ? PString("GET") : methodName;
  PString sending = body;
  PURL url = start;

  if (PCaselessString(url.GetScheme()) == "file") {
    if (!MayFetch(url) || !(PCaselessString(method) == "GET") || !ReadWholeFile(url.AsFilePath(), result, MaxFetchSize)) {
      PTRACE(2, "PVXML\tCannot load resource " << url);
      return false;
    }
    finalURL = url;
    const PCaselessString type = PFilePath(url.AsFilePath()).GetType();
    // A file carries no content type, so it is derived from the extension and stays empty for
    // other extensions.
    resultType = type == ".vxml" ? "text/vxml" : type == ".xml" ? "text/xml" : "";
    return true;
  }
  const PCaselessString scheme = url.GetScheme();
  if (scheme != "http" && scheme != "https") {
    PTRACE(2, "PVXML\tCannot fetch " << url << ": not a web address");
    return false;
  }

  // The counter holds the redirects already followed. If MaxRedirects were 5, six requests could
  // be sent, and a redirect in the sixth reply would end the fetch.
  for (int redirects = 0;; ++redirects) {
    PHTTPClient client;
    client.SetReadTimeout(PTimeInterval(timeoutMs));
    {
      // closing is tested and the client registered under one lock, so a thread holding fetchMutex
      // cannot set closing between the two steps.
      PWaitAndSignal f(fetchMutex);
      if (closing)
        return false;
      activeFetch = &client;
    }
    // Clears activeFetch on each way out of the pass, including continue. It is declared after
    // client and therefore destroyed first, so the pointer is gone before the client it refers to.
    struct Unregister {
      PVXMLSession& session;
      ~Unregister()
      {
        PWaitAndSignal f(session.fetchMutex);
        session.activeFetch = nullptr;
      }
    } unregister{*this};

    PMIMEInfo outMIME;
    PMIMEInfo replyMIME;
    // Looked up again on each pass, because a redirect may lead to an address with other cookies.
    const PString cookie = cookies.GetCookieHeader(url);
    if (!cookie.IsEmpty())
      outMIME.SetAt("Cookie", cookie);
    if (!sending.IsEmpty() || PCaselessString(method) == "POST")
      outMIME.SetAt(PHTTP::ContentTypeTag, contentType);
    const int code = client.ExecuteCommand(method, url, outMIME, sending, replyMIME, false);
    // Stored before the status is examined, so a cookie set by a redirect can go out with the next
    // request, and one set by an error reply is kept too.
    if (replyMIME.Contains("Set-Cookie"))
      cookies.Store(url, replyMIME["Set-Cookie"]);

    if (PVXMLUtil::IsRedirect(code) && replyMIME.Contains("Location")) {
      if (redirects >= MaxRedirects) {
        PTRACE(2, "PVXML\tCannot load resource " << start << ": more than " << MaxRedirects << " redirects");
        return false;
      }
      // A relative location is resolved against the address that sent it, which after the first
      // redirect is no longer start.
      url = PVXMLUtil::ResolveLocation(url, replyMIME["Location"].Trim());
      // A see-other, and the old moved answers to a POST, are fetched with GET.
      if (code == 303 || ((code == 301 || code == 302) && !(PCaselessString(method) == "GET"))) {
        method = "GET";
        // With the body gone and the method GET, the next pass leaves out the content type as
        // well. Other redirect codes repeat the method and body unchanged.
        sending.MakeEmpty();
      }
      PTRACE(3, "PVXML\tRedirected (" << code << ") to " << url);
      continue;
    }
    if (code != PHTTP::RequestOK) {
      PTRACE(2, "PVXML\tCannot load resource " << url << ": " << code << " " << client.GetLastResponseInfo());
      return false;
    }
    // closing is tested again because it may have been set during the read; a partial body is then
    // dropped.
    if (!client.ReadContentBody(replyMIME, result, MaxFetchSize) || closing) {
      PTRACE(2, "PVXML\tCannot load resource " << url << ": body incomplete");
      result.MakeEmpty();
      return false;
    }
    resultType = replyMIME(PHTTP::ContentTypeTag, "");
    finalURL = url;
    return true;
  }
}

bool PVXMLSession::LoadFetchedDocument(const PString& text, const PURL& url)
{
  // Checked before the old document goes: a bad answer leaves it in place.
  {
    // A scratch parse, discarded at the end of this block; LoadVXML parses the text again for the
    // session.
    PXML check;
    if (!check.Load(text) || check.GetRootElement() == nullptr) {
      Throw("error.badfetch", "not a document: " + url.AsString());
      return false;
    }
  }
  if (!LoadVXML(text)) {
    Throw("error.badfetch", "no dialog in " + url.AsString());
    return false;
  }
  PWaitAndSignal m(sessionMutex);
  // Changed after a successful load, since MayFetch judges later file addresses by it.
  rootURL = url;
  return true;
}

// ---------------------------------------------------------------- <submit>, <data>

bool PVXMLSession::CollectNamelist(PXMLElement& element, std::vector<NamedValue>& values, bool defaultAll)
{
  PStringArray names = element.GetAttribute("namelist").Tokenise(" \t\r\n", false);
  // The test is for the attribute, not for an empty list: namelist="" sends no values, while a
  // missing namelist with defaultAll sends the form's named items except blocks.
  if (!element.HasAttribute("namelist") && defaultAll && currentForm != nullptr)
    for (PXMLElement* item : GetFormItems(*currentForm))
      if (item->HasAttribute("name") && IsFormItem(*item) && !item->IsNamed("block"))
        names.AppendString(GetItemName(*item));
  for (PINDEX i = 0; i < names.GetSize(); ++i) {
    PVXMLScript::Value value;
    if (!Evaluate(names[i], value))
      return false;
    NamedValue named{names[i], value.text, PString()};
    // A value that matches a key in recordings stands for a recorded file. SendToServer later
    // reads it as a file address and sends the contents instead of the text.
    if (recordings.count(value.text) > 0)
      named.file = value.text;
    values.push_back(named);
  }
  return true;
}

// Shared by ProcessSubmit and ProcessData, which differ in the attributes that hold the address.
// It gathers the values, picks the encoding and calls FetchURL.
bool PVXMLSession::SendToServer(PXMLElement& element, const char* srcName, const char* srcExprName,
                                PString& result, PString& resultType, PURL& finalURL, bool defaultAll)
{
  PString target;
  if (!GetAttributeOrExpr(element, srcName, srcExprName, target))
    return false;
  if (target.IsEmpty()) {
    Throw("error.badfetch", "<" + element.GetName() + "> without an address");
    return false;
  }
  std::vector<NamedValue> values;
  if (!CollectNamelist(element, values, defaultAll))
    return false;

  PCaselessString method = element.GetAttribute("method").Trim().ToUpper();
  if (method.IsEmpty())
    method = "GET";
  const PCaselessString enctype = element.GetAttribute("enctype");
  bool multipart = enctype == "multipart/form-data";
  bool hasFile = false;
  for (const auto& v : values)
    hasFile = hasFile || !v.file.IsEmpty();
  if (hasFile && !multipart) {
    Throw("error.semantic", "a recording is sent with enctype multipart/form-data");
    return false;
  }
  // Checked before multipart forces POST, so an unsupported method is an error even with a
  // multipart enctype.
  if (method != "GET" && method != "POST") {
    Throw("error.semantic", "method \"" + method + "\"");
    return false;
  }
  // Files go in a body.
  if (multipart)
    method = "POST";

  PString body;
  PString contentType;
  // The fragment names a dialog of the answer, not a part of the request.
  const PINDEX hash = target.Find('#');
  // The fragment has to go before values are appended: "a.vxml#menu" with x=1 under GET must end
  // in "a.vxml?x=1". An address that already has a query gets "&" instead of "?".
  PString address = MakeURL(hash == P_MAX_INDEX ? target : target.Left(hash)).AsString();
  if (multipart) {
    PRandomGenerator random;
    // Drawn anew for each request to make a clash with the contents unlikely. Parts start with
    // "--" and the boundary; the last delimiter has a further "--" at its end.
    const PString boundary = PString::Printf("----vocarta%08x%08x", random.Generate(), random.Generate());
    contentType = "multipart/form-data; boundary=" + boundary;
    for (const auto& v : values) {
      body += "--" + boundary + "\r\n";
      if (v.file.IsEmpty()) {
        body += "Content-Disposition: form-data; name=\"" + v.name + "\"\r\n\r\n" + v.value + "\r\n";
        continue;
      }
      PString data;
      if (!ReadWholeFile(PURL(v.file).AsFilePath(), data, MaxFetchSize)) {
        Throw("error.badfetch", "cannot read the recording " + v.name);
        return false;
      }
      body += "Content-Disposition: form-data; name=\"" + v.name + "\"; filename=\"" + v.name +
              ".wav\"\r\nContent-Type: audio/wav\r\n\r\n" + data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
  }
  else if (method == "POST") {
    contentType = "application/x-www-form-urlencoded";
    body = UrlEncoded(values);
  }
  else if (!values.empty())
    address += (address.Find('?') == P_MAX_INDEX ? "?" : "&") + UrlEncoded(values);

  PTRACE(3, "PVXML\t" << method << " " << address << " (" << values.size() << " values)");
  if (!FetchURL(method, PURL(address), contentType, body, GetFetchTimeoutFor(element), result, resultType, finalURL)) {
    Throw("error.badfetch", "cannot fetch " + address);
    return false;
  }
  return true;
}

void PVXMLSession::ProcessSubmit(PXMLElement& element)
{
  PString result;
  PString type;
  PURL url;
  if (!SendToServer(element, "next", "expr", result, type, url))
    return;
  // Worked out before the load below, which replaces the document that element belongs to.
  PString fragment;
  {
    PString next;
    GetAttributeOrExpr(element, "next", "expr", next);
    const PINDEX hash = next.Find('#');
    if (hash != P_MAX_INDEX)
      fragment = next.Mid(hash + 1);
  }
  // The jump comes after the load so that the dialog is looked up in the new document.
  if (LoadFetchedDocument(result, url) && !fragment.IsEmpty())
    GotoDialog(fragment);
}

void PVXMLSession::ProcessData(PXMLElement& element)
{
  PString result;
  PString type;
  PURL url;
  if (!SendToServer(element, "src", "srcexpr", result, type, url))
    return;
  const PString name = element.GetAttribute("name");
  // Without a name the request has still been sent, but the answer is dropped unparsed.
  if (name.IsEmpty())
    return;
  PXML xml;
  if (!xml.Load(result) || xml.GetRootElement() == nullptr) {
    Throw("error.badfetch", "not XML: " + url.AsString());
    return;
  }
  PString error;
  if (!GetScript().SetDocument(ScopeOf(element), name, xml.GetRootElement(), error))
    Throw("error.semantic", error);
}
