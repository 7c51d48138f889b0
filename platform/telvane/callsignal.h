// H.225.0 call signalling PDUs: a Q.931 message with the H.225.0 user-user
// contents.
#pragma once

#include <kalcore/kalcore.h>

#include "telvane/asn/h225.h"
#include "telvane/q931.h"

class H323SignalPDU : public PObject {
  PCLASSINFO(H323SignalPDU, PObject)

 public:
  enum ReadResult {
    ReadOK,
    ReadBadQ931,      // not a Q.931 message, or one cut short
    ReadNoUserUser,   // no H.225.0 contents
    ReadBadUserUser,  // H.225.0 contents that do not decode
  };

  H323SignalPDU();

  ReadResult Read(const BYTE* data, PINDEX length);
  ReadResult Read(const PBYTEArray& data) { return Read(data.data(), data.size()); }
  // Encodes the H.225.0 contents into the user-user element and the whole
  // message; false when a value is out of range.
  bool Write(PBYTEArray& data) const;

  Q931& GetQ931() { return q931; }
  const Q931& GetQ931() const { return q931; }
  H225::H323_UserInformation& GetUUIE() { return uuie; }
  const H225::H323_UserInformation& GetUUIE() const { return uuie; }
  H225::H323_MessageBody& GetBody() { return uuie.h323_uu_pdu.h323_message_body; }
  const H225::H323_MessageBody& GetBody() const { return uuie.h323_uu_pdu.h323_message_body; }
  H225::H323_MessageBody::Tag GetBodyTag() const { return GetBody().tag; }

  // The called party's number: the Q.931 Called Party Number, else the first
  // dialledDigits alias of a Setup's destinationAddress; only the characters
  // a dialled number holds (0-9 * # + ,) are kept. False when there is none.
  bool GetDestinationE164(PString& number) const;
  // The caller: display name, else the first source alias, else the calling number.
  PString GetSourceName() const;
  PString GetSourceAliases() const;
  PString GetDestinationAliases() const;

  // Fields every message body kind may carry (nullptr / 0 when it has none).
  unsigned GetProtocolVersion() const;
  const std::optional<H225::OctetStrings>* GetFastStart() const;
  std::optional<H225::OctetStrings>* GetFastStart();
  bool IsFastConnectRefused() const;
  const H225::CallIdentifier* GetCallIdentifier() const;

  // The h245Address of the messages that carry one, or nullptr.
  const std::optional<H225::TransportAddress>* GetH245Address() const;
  std::optional<H225::TransportAddress>* GetH245Address();

  // Starts a message of this kind with our protocol identifier.
  void BuildBody(H225::H323_MessageBody::Tag tag, const H225::CallIdentifier& callIdentifier);
  // The H.225.0 version the message claims; version 1 also leaves out
  // everything later versions added, as a version 1 endpoint does.
  void SetProtocolVersion(unsigned version);

  // Keeps the characters a dialled number can hold; true when some were dropped.
  static bool FilterDialledNumber(const PString& raw, PString& number);
  static PString AliasToString(const H225::AliasAddress& alias);
  static PString AliasesToString(const H225::AliasAddresses& aliases);

  void PrintOn(std::ostream& strm) const override;

 private:
  Q931 q931;
  H225::H323_UserInformation uuie;
  bool rootOnly = false;
};
