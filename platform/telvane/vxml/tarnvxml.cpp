/*
 * Ties a VoiceXML session to an H.323 call. Closing the session clears the call unless it is
 * already cleared or has been forwarded. A transfer first parses the destination URL into aliases
 * and an optional transport address, then hands both to the connection, which forwards the call;
 * failures are reported as VoiceXML event names.
 */
#include "telvane/vxml/tarnvxml.h"

#include <kalclass/url.h>

namespace {

bool IsDialledDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789#*,") == std::string::npos;
}

bool MakeAlias(const std::string& text, H225::AliasAddress& alias) {
  if (text.find('\0') != std::string::npos)
    return false;
  if (IsDialledDigits(text)) {
    if (text.size() > 128)  // NumberDigits SIZE(1..128)
      return false;
    alias = H225::AliasAddress::DialledDigits(text);
    return true;
  }
  // Measured after conversion, since the limit counts 16-bit units and not the bytes of the text.
  const std::u16string name = PString(text).AsUCS2();
  if (name.empty() || name.size() > 256)  // BMPString SIZE(1..256)
    return false;
  alias = H225::AliasAddress::H323ID(name);
  return true;
}

}  // namespace

TarnVXMLSession::TarnVXMLSession(H323Connection* conn, PTextToSpeech* tts, bool autoDelete)
    : PVXMLSession(tts, autoDelete), connection(conn) {}

bool TarnVXMLSession::Close() {
  bool ok = PVXMLSession::Close();
  // ClearCall only starts the clearing, so this is fine on a media thread;
  // once the call is clearing it does nothing. A forwarded call is the
  // caller's to clear first (the stack clears it when the caller does not).
  if (connection != nullptr && !connection->IsCleared() && !connection->IsForwarded()) {
    PTRACE(3, "TarnVXML\tSession closed, clearing call " << connection->GetCallToken());
    connection->ClearCall(H323Connection::EndedByLocalUser);
  }
  return ok;
}

// A file that failed to open is still returned, with only a trace added, so the caller has to
// check it.
PWAVFile* TarnVXMLSession::CreateWAVFile(const PFilePath& path, PFile::OpenMode mode, int opts, unsigned format) {
  PWAVFile* file = PVXMLSession::CreateWAVFile(path, mode, opts, format);
  if (file != nullptr && !file->IsOpen())
    PTRACE(2, "TarnVXML\tCannot " << (mode == PFile::ReadOnly ? "open " : "create ") << path << ": "
                                  << file->GetErrorText());
  return file;
}

bool TarnVXMLSession::ParseTransferDestination(const PString& url, H225::AliasAddresses& aliases,
                                               std::optional<H225::TransportAddress>& address, PString& error) {
  aliases.clear();
  address.reset();
  // Set in advance, so that each plain false return below reports a bad destination; only an
  // unknown scheme replaces it.
  error = "error.connection.baddestination";
  const std::string text = url.Trim().str();
  const size_t colon = text.find(':');
  if (colon == std::string::npos)
    return false;
  const PCaselessString scheme = PString(text.substr(0, colon));
  // Parameters (";phone-context=...", ";user=phone") are not ours to act on.
  std::string rest = text.substr(colon + 1, text.find(';', colon + 1) - colon - 1);

  if (scheme == "tel") {
    std::string digits;
    // "tel:+12-34*5" gives "1234*5". The plus is dropped in first place only, so "1+2" is refused.
    for (size_t i = 0; i < rest.size(); ++i) {
      const char c = rest[i];
      if ((c == '+' && i == 0) || c == '-' || c == '.' || c == '(' || c == ')')
        continue;
      if ((c < '0' || c > '9') && c != '*' && c != '#')
        return false;
      digits += c;
    }
    H225::AliasAddress alias;
    // Separators alone, as in "tel:+-", leave no digits and fail here.
    if (!IsDialledDigits(digits) || !MakeAlias(digits, alias))
      return false;
    aliases.push_back(alias);
    return true;
  }

  if (scheme != "h323") {
    error = "error.unsupported.uri";
    return false;
  }
  if (rest.rfind("//", 0) == 0)
    rest.erase(0, 2);
  // Split at the last "@"; without one the whole text is an alias, never a host.
  // "h323:bob@gw:1730" gives alias "bob" and host "gw:1730".
  const size_t at = rest.rfind('@');
  const std::string user = at == std::string::npos ? rest : rest.substr(0, at);
  const std::string host = at == std::string::npos ? std::string() : rest.substr(at + 1);
  if (!user.empty()) {
    H225::AliasAddress alias;
    // Decoded only after the split, so an escaped "@" (%40) in the alias is not taken for the
    // separator.
    if (!MakeAlias(PURL::UntranslateString(user, PURL::LoginTranslation).str(), alias))
      return false;
    aliases.push_back(alias);
  }
  if (!host.empty()) {
    PIPSocket::Address ip;
    WORD port = 0;
    // Port 0 and "*" suit a listener but name no place to call, so both are refused.
    if (host.find_first_of("[]/ ") != std::string::npos || !H323TransportAddress(PString(host)).GetIpAndPort(ip, port) ||
        port == 0 || ip.IsAny())
      return false;
    address = H225::TransportAddress::IPv4({ip[0], ip[1], ip[2], ip[3]}, port);
  }
  // Catches "h323:" and "h323:@", which name neither an alias nor a host.
  if (aliases.empty() && !address)
    return false;
  error.MakeEmpty();
  return true;
}

bool TarnVXMLSession::TransferCall(const PString& destination, PString& error) {
  H225::AliasAddresses aliases;
  std::optional<H225::TransportAddress> address;
  if (!ParseTransferDestination(destination, aliases, address, error)) {
    PTRACE(2, "TarnVXML\tCannot transfer to \"" << destination << "\": " << error);
    return false;
  }
  // The destination was good at this point, so a refusal is reported as a connection error
  // instead.
  if (connection == nullptr || !connection->ForwardCall(aliases, address)) {
    PTRACE(2, "TarnVXML\tCannot transfer to \"" << destination << "\": the call is ending");
    error = "error.connection";
    return false;
  }
  PTRACE(3, "TarnVXML\tCall " << connection->GetCallToken() << " transferred to " << destination);
  return true;
}
