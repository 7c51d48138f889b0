// The calls page: the calls in progress, refreshed by a small script of its
// own (no inline script), each with a button that clears it.
#include <cstring>

#include "kalclass/httpform.h"
#include "vocarta/callrecord.h"
#include "vocarta/main.h"
#include "vocarta/pages.h"

namespace vocarta_pages {

namespace {

// Seconds as "m:ss", or "h:mm:ss" from an hour on.
PString Clock(int64_t seconds) {
  // A start time later than now, as after the clock was set back, would give a negative duration;
  // it shows as 0:00.
  if (seconds < 0)
    seconds = 0;
  // 3725 seconds give "1:02:05": 3725 / 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5.
  if (seconds >= 3600)
    return PString::Printf("%lld:%02lld:%02lld", (long long)(seconds / 3600), (long long)(seconds / 60 % 60),
                           (long long)(seconds % 60));
  // 65 seconds give "1:05"; the minutes aren't padded.
  return PString::Printf("%lld:%02lld", (long long)(seconds / 60), (long long)(seconds % 60));
}

// Only the value is escaped. The label goes into the attribute as it is, so it must be a plain
// literal.
PString Cell(const char* label, const PString& value) {
  return "<TD data-label=\"" + PString(label) + "\">" + Escape(value) + "</TD>";
}

}  // namespace

// Served as a resource of its own by RegisterAdminPages. It relies on the ids "refresh" and
// "calls" and on the data-source attribute that CallsPage::MakeText writes; without either element
// it does nothing. The reply replaces the region's content as markup, so it must be the bare table
// with its values already escaped, as CallsTable makes it.
const char* const CallsScript = R"js('use strict';
// Brings the calls table up to date every few seconds while the box is ticked.
(function () {
  const box = document.getElementById('refresh');
  const region = document.getElementById('calls');
  if (!box || !region)
    return;
  const update = async () => {
    if (!box.checked)
      return;
    try {
      const reply = await fetch(region.dataset.source, { credentials: 'same-origin', cache: 'no-store' });
      if (reply.ok)
        region.innerHTML = await reply.text();
    } catch (e) {
      // The next round tries again.
    }
  };
  setInterval(update, 3000);
})();
)js";

// Makes the table for both the full page and the script's refresh, so the two can't differ. All
// durations are measured against the one moment passed in. The cells of a row must keep the number
// and order of the ten headings.
PString CallsTable(const std::vector<CallRecord>& calls, const PTime& now) {
  if (calls.empty())
    return "<P class=\"empty\">No calls in progress.</P>\r\n";
  PString html = "<TABLE class=\"list\">\r\n<CAPTION>" + PString::Num(calls.size()) +
                 (calls.size() == 1 ? " call" : " calls") +
                 " in progress</CAPTION>\r\n<THEAD><TR><TH scope=\"col\">Caller</TH><TH scope=\"col\">Address</TH>"
                 "<TH scope=\"col\">Dialled</TH><TH scope=\"col\">Codec</TH><TH scope=\"col\">Signalling</TH>"
                 "<TH scope=\"col\">Duration</TH><TH scope=\"col\">Digits</TH><TH scope=\"col\">Document</TH>"
                 "<TH scope=\"col\">Form</TH><TH scope=\"col\"><SPAN class=\"hidden\">Action</SPAN></TH></TR></THEAD>\r\n<TBODY>\r\n";
  for (const CallRecord& r : calls) {
    PString caller = r.callerAlias;
    // The number is added only if it says something new: "Anna (100)" for two different values,
    // "100" when the alias is empty or the same.
    if (!r.callerNumber.IsEmpty() && r.callerNumber != caller)
      caller += caller.IsEmpty() ? r.callerNumber : " (" + r.callerNumber + ")";
    PString address = r.originAddress;
    // Port 0 leaves the address without a port.
    if (r.originPort != 0)
      address += ":" + PString::Num(unsigned(r.originPort));
    // A connected call counts from its connection; one not yet connected counts from its setup and
    // says so.
    PString duration = r.IsConnected() ? Clock((now - r.connectTime).GetSeconds())
                                       : "setting up, " + Clock((now - r.setupTime).GetSeconds());
    // Names the call in the button's label, since otherwise a screen reader would read the same
    // "Clear" on every row.
    PString who = caller.IsEmpty() ? address : caller;
    // Each row has its own form, which posts the call's token back to this page, where OnPOST
    // reads it.
    html += "<TR>" + Cell("Caller", caller) + Cell("Address", address) + Cell("Dialled", r.dialledNumber) +
            Cell("Codec", r.codec) + Cell("Signalling", r.signalling) + Cell("Duration", duration) +
            Cell("Digits", r.digits) + Cell("Document", r.document) + Cell("Form", r.form) +
            "<TD data-label=\"Action\"><FORM METHOD=POST ACTION=\"Calls\"><INPUT TYPE=hidden NAME=\"token\" VALUE=\"" +
            Escape(r.callToken) + "\"><BUTTON TYPE=submit aria-label=\"Clear the call from " + Escape(who) +
            "\">Clear</BUTTON></FORM></TD></TR>\r\n";
  }
  return html + "</TBODY>\r\n</TABLE>\r\n";
}

CallsPage::CallsPage(Vocarta& service, const PHTTPAuthority& auth)
    : AdminPage(PURL("Calls"), auth), process(service) {}

PString CallsPage::MakeText(PHTTPRequest& request) {
  PString table = CallsTable(process.GetActiveCalls(), PTime());
  // The script's request gets the table alone; a whole page would end up nested inside the region.
  if (request.url.GetQueryVars()("part") == "table")
    return table;

  PServiceHTML html("Calls in Progress");
  // Set by the redirect at the end of OnPOST: "1" when the call was found, "0" when it wasn't.
  // Without it no message is shown.
  PString cleared = request.url.GetQueryVars()("cleared");
  if (!cleared.IsEmpty())
    html << "<P class=\"status\" role=\"status\">" << (cleared == "1" ? "The call is being cleared." : "That call had already ended.")
         << "</P>\r\n";
  // The ids and data-source are what the script looks for, and the 3 seconds named here must match
  // its interval of 3000 milliseconds.
  html << "<P class=\"refresh\"><INPUT TYPE=checkbox ID=\"refresh\" CHECKED> <LABEL for=\"refresh\">Refresh every 3 seconds</LABEL></P>\r\n"
       << "<DIV id=\"calls\" class=\"scroll\" data-source=\"Calls?part=table\">\r\n" << table << "</DIV>\r\n"
       << "<SCRIPT src=\"/vocarta-calls.js\"></SCRIPT>\r\n"
       << PHTML::Paragraph() << PHTML::Anchor("/welcome.html") << "Home page" << PHTML::Anchor() << PHTML::Body();
  html.flush();
  return html;
}

// Clears the call named in the posted form. The login and then the request's origin are checked
// before anything is changed, and the answer is a redirect back to the page, not a page itself.
bool CallsPage::OnPOST(PHTTPServer& server, const PURL& url, const PMIMEInfo& info, const PStringToString& data,
                       const PHTTPConnectionInfo& connectInfo) {
  std::unique_ptr<PHTTPRequest> request(CreateRequest(url, info, connectInfo.GetMultipartFormInfo(), server));
  if (!CheckAuthority(server, *request, connectInfo))
    return true;
  // Another site's page may not clear our calls with the operator's login.
  if (!PHTTPForm::IsSameOrigin(*request)) {
    // Logs the Origin header, or the Referer when there is no Origin.
    PSYSTEMLOG(Warning, "Vocarta\tRefused to clear a call for " << request->origin.AsString() << ": the request came from "
                                                             << info("Origin", info(PHTTP::RefererTag)));
    return server.OnError(PHTTP::Forbidden, "", connectInfo);
  }
  PString token = data("token");
  // An empty token never reaches the endpoint. A false result is normal: the call may have ended
  // between the drawing of the table and the click.
  bool clearing = !token.IsEmpty() && process.ClearActiveCall(token);
  PSYSTEMLOG(Info, "Vocarta\tCall " << token << (clearing ? " cleared" : " not cleared (no such call)")
                                    << " from the calls page by " << request->origin.AsString());
  // Answered with the page itself, so that a reload does not post again.
  server.SetDefaultMIMEInfo(request->outMIME, connectInfo);
  request->outMIME.SetAt(PHTTP::LocationTag, PString(clearing ? "Calls?cleared=1" : "Calls?cleared=0"));
  request->outMIME.SetAt(PHTTP::ContentTypeTag, "text/plain");
  request->outMIME.SetAt("Cache-Control", "no-store");
  // The 303 status makes the browser fetch the location with GET, so the reply itself has an empty
  // body.
  server.StartResponse(PHTTP::SeeOther, request->outMIME, 0);
  return true;
}

}  // namespace vocarta_pages
