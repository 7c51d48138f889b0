// The VoiceXML session of a call: its audio is the call's, and when the
// session closes (its document has ended) the call is cleared.
#pragma once

#include <optional>

#include <kalclass/vxml.h>

#include "telvane/connection.h"

class TarnVXMLSession : public PVXMLSession {
  PCLASSINFO(TarnVXMLSession, PVXMLSession)

 public:
  // `tts` is owned by the session when `autoDelete` is set.
  TarnVXMLSession(H323Connection* connection, PTextToSpeech* tts = nullptr, bool autoDelete = false);
  TarnVXMLSession(H323Connection& connection, PTextToSpeech* tts = nullptr, bool autoDelete = false)
      : TarnVXMLSession(&connection, tts, autoDelete) {}

  // Closes the session's channels, then clears the call: nothing more is
  // to be played to the caller. Safe from the media threads.
  bool Close() override;
  // The prompt and recording files of the call, traced when they cannot be used.
  PWAVFile* CreateWAVFile(const PFilePath& path, PFile::OpenMode mode, int opts, unsigned format) override;
  // A blind transfer: the caller's endpoint is asked to call the
  // destination itself (H225 Facility, reason callForwarded). The call then
  // ends: cleared by the caller, or by the stack when it does not.
  bool TransferCall(const PString& destination, PString& error) override;

  // A transfer destination: "h323:alias@host[:port]", "h323:alias",
  // "h323:@host[:port]" (port 1720 by default, a name is resolved) or
  // "tel:+digits" (visual separators allowed). An alias of digits (and
  // # * ,) goes as dialledDigits, any other as an h323-ID. False, with
  // `error` the VoiceXML event, for any other form.
  static bool ParseTransferDestination(const PString& url, H225::AliasAddresses& aliases,
                                       std::optional<H225::TransportAddress>& address, PString& error);

  H323Connection* GetConnection() const { return connection; }

 protected:
  H323Connection* connection;
};
