// The VoiceXML session of a call: its audio is the call's, and when the
// session closes (its document has ended) the call is cleared.
#pragma once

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

  H323Connection* GetConnection() const { return connection; }

 protected:
  H323Connection* connection;
};
