#include "telvane/vxml/tarnvxml.h"

TarnVXMLSession::TarnVXMLSession(H323Connection* conn, PTextToSpeech* tts, bool autoDelete)
    : PVXMLSession(tts, autoDelete), connection(conn) {}

bool TarnVXMLSession::Close() {
  bool ok = PVXMLSession::Close();
  // ClearCall only starts the clearing, so this is fine on a media thread;
  // once the call is clearing it does nothing.
  if (connection != nullptr && !connection->IsCleared()) {
    PTRACE(3, "TarnVXML\tSession closed, clearing call " << connection->GetCallToken());
    connection->ClearCall(H323Connection::EndedByLocalUser);
  }
  return ok;
}

PWAVFile* TarnVXMLSession::CreateWAVFile(const PFilePath& path, PFile::OpenMode mode, int opts, unsigned format) {
  PWAVFile* file = PVXMLSession::CreateWAVFile(path, mode, opts, format);
  if (file != nullptr && !file->IsOpen())
    PTRACE(2, "TarnVXML\tCannot " << (mode == PFile::ReadOnly ? "open " : "create ") << path << ": "
                                  << file->GetErrorText());
  return file;
}
