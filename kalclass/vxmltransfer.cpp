// <transfer>: the call is handed to another destination. Only blind
// transfers are made, by the telephony beneath the session (TransferCall).
#include "kalclass/vxml.h"

bool PVXMLSession::TransferCall(const PString& destination, PString& error)
{
  PTRACE(2, "PVXML\tNo call to transfer to " << destination);
  error = "error.unsupported.transfer.blind";
  return false;
}
