/*
 * Supplies the method words and status rows, and reads the first line of a reply. The constructor
 * hands the word table to the base class, where a method's enum number picks its word.
 * ParseResponse leaves its result in lastResponseCode and lastResponseInfo, not in its return
 * value.
 */
#include "kalclass/http.h"

namespace {

// The order must follow the Commands enum. An entry too many fails to compile, but one too few
// leaves a null pointer at the end.
const char* const HTTPCommands[PHTTP::NumCommands] = {
  "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "OPTIONS", "CONNECT"
};

// Searched in this order; the first row stands for every code not listed.
const PHTTP::StatusCodeStruct StatusTable[] = {
  { 500, "Internal Server Error", true, 0, 0 },
  { 200, "OK", true, 0, 0 },
  { 401, "Unauthorised", true, 0, 0 },
  { 403, "Forbidden", true, 0, 0 },
  { 404, "Not Found", true, 0, 0 },
  { 304, "Not Modified", false, 0, 0 },
  { 204, "No Content", false, 0, 0 },
  { 502, "Bad Gateway", true, 0, 0 },
  { 400, "Bad Request", true, 0, 0 },
  { 100, "Continue", true, 1, 1 },
  { 101, "Switching Protocols", true, 1, 1 },
  { 201, "Created", true, 0, 0 },
  { 202, "Accepted", true, 0, 0 },
  { 203, "Non-Authoritative Information", true, 1, 1 },
  { 205, "Reset Content", false, 1, 1 },
  { 206, "Partial Content", true, 1, 1 },
  { 300, "Multiple Choices", true, 1, 1 },
  { 301, "Moved Permanently", true, 0, 0 },
  { 302, "Moved Temporarily", true, 0, 0 },
  { 303, "See Other", true, 1, 1 },
  { 305, "Use Proxy", true, 1, 1 },
  { 402, "Payment Required", true, 1, 1 },
  { 405, "Method Not Allowed", true, 1, 1 },
  { 406, "None Acceptable", true, 1, 1 },
  { 407, "Proxy Authetication Required", true, 1, 1 },
  { 408, "Request Timeout", true, 1, 1 },
  { 409, "Conflict", true, 1, 1 },
  { 410, "Gone", true, 1, 1 },
  { 411, "Length Required", true, 1, 1 },
  { 412, "Unless True", true, 1, 1 },
  { 429, "Too Many Requests", true, 1, 1 },
  { 501, "Not Implemented", true, 0, 0 },
  { 503, "Service Unavailable", true, 1, 1 },
  { 504, "Gateway Timeout", true, 1, 1 },
};

} // namespace

PHTTP::PHTTP()
  : PInternetProtocol("www 80", NumCommands, HTTPCommands)
{
}

// The scan stops at the first match, so 404 gives its own row, while 418 runs through and gets the
// row of 500.
const PHTTP::StatusCodeStruct& PHTTP::GetStatusCodeStruct(int code)
{
  for (const auto& row : StatusTable)
    if (row.code == code)
      return row;
  return StatusTable[0];
}

PINDEX PHTTP::ParseResponse(const PString& line)
{
  // "HTTP/1.1 404 Not Found" has spaces at 8 and 12, so the code is characters 9 to 11 and the
  // info becomes the version followed by "Not Found".
  PINDEX firstSpace = line.Find(' ');
  if (firstSpace == P_MAX_INDEX) {
    lastResponseInfo = "Bad response";
    lastResponseCode = InternalServerError;
    return 0;
  }

  lastResponseInfo = line.Left(firstSpace);
  // A reply may leave out the reason; the code then runs to the end of the line.
  PINDEX secondSpace = line.Find(' ', firstSpace + 1);
  PString codeText = secondSpace == P_MAX_INDEX ? line.Mid(firstSpace + 1)
                                                : line(firstSpace + 1, secondSpace - 1);
  long code = codeText.AsInteger();
  // Codes outside the three-digit range are as meaningless as no code.
  lastResponseCode = code < 100 || code > 999 ? InternalServerError : static_cast<int>(code);
  if (secondSpace != P_MAX_INDEX)
    lastResponseInfo &= line.Mid(secondSpace);
  return 0;
}
