// Capabilities: what a connection can send and receive, as offered in
// terminal capability sets and matched against Fast Connect proposals.
#pragma once

#include <memory>
#include <vector>

#include <kalcore/kalcore.h>

#include "telvane/asn/h245.h"
#include "telvane/codec.h"

class H323Capability : public PObject {
  PCLASSINFO(H323Capability, PObject)

 public:
  enum MainTypes { e_Audio, e_UserInput, e_Video, e_NumMainTypes };
  enum CapabilityDirection { e_Unknown, e_Receive, e_Transmit, e_ReceiveAndTransmit, e_NoDirection };

  H323Capability() = default;

  virtual H323Capability* Clone() const = 0;
  virtual MainTypes GetMainType() const = 0;
  // "G.711-ALaw-64k" and the like; the codec's media format name.
  virtual PString GetFormatName() const = 0;
  // The codec for this capability; nullptr when the stack has none for it.
  virtual H323Codec* CreateCodec(H323Codec::Direction) const { return nullptr; }
  // Whether calls can use it for media now.
  bool HasCodec() const;
  // Static RTP payload type; RTP_DataFrame::IllegalPayloadType when dynamic or none.
  virtual unsigned GetPayloadType() const { return 128; }

  // Number in our capability table (from 1); 0 until placed in a set.
  unsigned GetCapabilityNumber() const { return capabilityNumber; }
  void SetCapabilityNumber(unsigned number) { capabilityNumber = number; }
  CapabilityDirection GetCapabilityDirection() const { return capabilityDirection; }
  void SetCapabilityDirection(CapabilityDirection direction) { capabilityDirection = direction; }

  // The table entry of a terminal capability set.
  virtual bool OnSendingPDU(H245::Capability& pdu) const = 0;
  // True when a remote table entry is this kind of capability; takes over
  // its parameters.
  virtual bool OnReceivedPDU(const H245::Capability& pdu) = 0;

  void PrintOn(std::ostream& strm) const override;

 protected:
  unsigned capabilityNumber = 0;
  CapabilityDirection capabilityDirection = e_Unknown;
};

class H323AudioCapability : public H323Capability {
  PCLASSINFO(H323AudioCapability, H323Capability)

 public:
  // Frames per packet: at most what we take in, and what we send.
  H323AudioCapability(unsigned rxFramesInPacket, unsigned txFramesInPacket);

  MainTypes GetMainType() const override { return e_Audio; }
  unsigned GetRxFramesInPacket() const { return rxFramesInPacket; }
  void SetRxFramesInPacket(unsigned frames) { rxFramesInPacket = frames; }
  unsigned GetTxFramesInPacket() const { return txFramesInPacket; }
  void SetTxFramesInPacket(unsigned frames) { txFramesInPacket = frames; }
  // Milliseconds of one frame.
  virtual unsigned GetFrameTime() const = 0;

  // The AudioCapability CHOICE of this codec with `frames` per packet.
  virtual void OnSendingPDU(H245::AudioCapability& pdu, unsigned frames) const = 0;
  // True when `pdu` is this codec; `frames` gets its frames per packet.
  virtual bool IsMatch(const H245::AudioCapability& pdu, unsigned& frames) const = 0;

  bool OnSendingPDU(H245::Capability& pdu) const override;
  bool OnReceivedPDU(const H245::Capability& pdu) override;

 protected:
  unsigned rxFramesInPacket;
  unsigned txFramesInPacket;
};

class H323_G711Capability : public H323AudioCapability {
  PCLASSINFO(H323_G711Capability, H323AudioCapability)

 public:
  enum Mode { ALaw, muLaw };
  enum Speed { At64k, At56k };

  // Frames are milliseconds: 20 ms packets sent, up to 30 ms taken in.
  explicit H323_G711Capability(Mode mode = muLaw, Speed speed = At64k);

  H323Capability* Clone() const override { return new H323_G711Capability(*this); }
  PString GetFormatName() const override;
  H323Codec* CreateCodec(H323Codec::Direction direction) const override;
  unsigned GetPayloadType() const override;
  unsigned GetFrameTime() const override { return 1; }
  void OnSendingPDU(H245::AudioCapability& pdu, unsigned frames) const override;
  bool IsMatch(const H245::AudioCapability& pdu, unsigned& frames) const override;
  using H323AudioCapability::OnSendingPDU;

  Mode GetMode() const { return mode; }
  Speed GetSpeed() const { return speed; }

 protected:
  H245::AudioCapability::Tag GetTag() const;

  Mode mode;
  Speed speed;
};

// G.723.1, 30 ms frames. The codec passes encoded frames through.
class H323_G7231Capability : public H323AudioCapability {
  PCLASSINFO(H323_G7231Capability, H323AudioCapability)

 public:
  explicit H323_G7231Capability(bool allowSilenceSuppression = true);

  H323Capability* Clone() const override { return new H323_G7231Capability(*this); }
  PString GetFormatName() const override { return "G.723.1"; }
  H323Codec* CreateCodec(H323Codec::Direction direction) const override;
  unsigned GetPayloadType() const override { return 4; }
  unsigned GetFrameTime() const override { return 30; }
  void OnSendingPDU(H245::AudioCapability& pdu, unsigned frames) const override;
  bool IsMatch(const H245::AudioCapability& pdu, unsigned& frames) const override;
  using H323AudioCapability::OnSendingPDU;

 protected:
  bool allowSilenceSuppression;
};

// G.729 or its Annex A (reduced complexity, the same bit stream), 10 ms
// frames. Each is its own H.245 type: one matches only its own, so that an
// answer names the type that was proposed.
class H323_G729Capability : public H323AudioCapability {
  PCLASSINFO(H323_G729Capability, H323AudioCapability)

 public:
  explicit H323_G729Capability(bool annexA = true);

  H323Capability* Clone() const override { return new H323_G729Capability(*this); }
  PString GetFormatName() const override { return annexA ? "G.729A" : "G.729"; }
  H323Codec* CreateCodec(H323Codec::Direction direction) const override;
  unsigned GetPayloadType() const override { return 18; }
  unsigned GetFrameTime() const override { return 10; }
  void OnSendingPDU(H245::AudioCapability& pdu, unsigned frames) const override;
  bool IsMatch(const H245::AudioCapability& pdu, unsigned& frames) const override;
  using H323AudioCapability::OnSendingPDU;

  bool IsAnnexA() const { return annexA; }

 protected:
  bool annexA;
};

// GSM 06.10 full rate, 20 ms frames of 33 bytes.
class H323_GSM0610Capability : public H323AudioCapability {
  PCLASSINFO(H323_GSM0610Capability, H323AudioCapability)

 public:
  H323_GSM0610Capability();

  H323Capability* Clone() const override { return new H323_GSM0610Capability(*this); }
  PString GetFormatName() const override { return "GSM-06.10"; }
  H323Codec* CreateCodec(H323Codec::Direction direction) const override;
  unsigned GetPayloadType() const override { return 3; }
  unsigned GetFrameTime() const override { return 20; }
  void OnSendingPDU(H245::AudioCapability& pdu, unsigned frames) const override;
  bool IsMatch(const H245::AudioCapability& pdu, unsigned& frames) const override;
  using H323AudioCapability::OnSendingPDU;
};

// Video, which the stack carries no media of: known in the remote side's
// capability sets and proposals, and offered by callers that test how an
// audio endpoint answers video (H.261, H.263, and H.264 as H.241 describes
// it, a generic capability).
class H323VideoCapability : public H323Capability {
  PCLASSINFO(H323VideoCapability, H323Capability)

 public:
  enum Kinds { H261, H263, H264 };
  explicit H323VideoCapability(Kinds kind);

  H323Capability* Clone() const override { return new H323VideoCapability(*this); }
  MainTypes GetMainType() const override { return e_Video; }
  PString GetFormatName() const override;
  Kinds GetKind() const { return kind; }

  void OnSendingPDU(H245::VideoCapability& pdu) const;
  bool IsMatch(const H245::VideoCapability& pdu) const;
  bool OnSendingPDU(H245::Capability& pdu) const override;
  bool OnReceivedPDU(const H245::Capability& pdu) override;

 protected:
  Kinds kind;
};

class H323Capabilities;

// The ways of conveying DTMF: H.245 user input indications and RTP
// telephone-events.
class H323_UserInputCapability : public H323Capability {
  PCLASSINFO(H323_UserInputCapability, H323Capability)

 public:
  enum SubTypes {
    BasicString,
    IA5String,
    GeneralString,
    SignalToneH245,
    HookFlashH245,
    SignalToneRFC2833,
    NumSubTypes
  };
  static constexpr const char* SubTypeNames[NumSubTypes] = {"UserInput/basicString", "UserInput/iA5String",
                                                            "UserInput/generalString", "UserInput/dtmf",
                                                            "UserInput/hookflash", "UserInput/RFC2833"};

  explicit H323_UserInputCapability(SubTypes subType);

  H323Capability* Clone() const override { return new H323_UserInputCapability(*this); }
  MainTypes GetMainType() const override { return e_UserInput; }
  PString GetFormatName() const override { return SubTypeNames[subType]; }
  SubTypes GetSubType() const { return subType; }
  // Telephone-events: the RTP payload type we take them on (or the remote's).
  unsigned GetPayloadType() const override { return subType == SignalToneRFC2833 ? payloadType : 128; }
  void SetPayloadType(unsigned type) { payloadType = type; }

  bool OnSendingPDU(H245::Capability& pdu) const override;
  bool OnReceivedPDU(const H245::Capability& pdu) override;

  // Puts every user-input capability into the set, at this descriptor and
  // simultaneous set.
  static void AddAllCapabilities(H323Capabilities& capabilities, PINDEX descriptorNum, PINDEX simultaneous);

 protected:
  SubTypes subType;
  unsigned payloadType;
};

// A capability table with its descriptors: descriptor -> simultaneous set ->
// alternatives (table indexes).
class H323Capabilities : public PObject {
  PCLASSINFO(H323Capabilities, PObject)

 public:
  H323Capabilities() = default;
  H323Capabilities(const H323Capabilities& other);
  H323Capabilities& operator=(const H323Capabilities& other);

  // Adds the capability (owned) to the table, numbered after the others, and
  // as an alternative of the descriptor's simultaneous set; P_MAX_INDEX for
  // either makes a new one. Returns the capability's table index.
  PINDEX SetCapability(PINDEX descriptorNum, PINDEX simultaneousNum, H323Capability* capability);
  // Adds to the table only.
  PINDEX Add(H323Capability* capability);
  void RemoveAll();

  PINDEX GetSize() const { return table.size(); }
  bool IsEmpty() const { return table.empty(); }
  H323Capability& operator[](PINDEX i) const { return *table[i]; }
  H323Capability* FindCapability(const PString& formatName) const;
  H323Capability* FindCapability(unsigned capabilityNumber) const;
  H323Capability* FindCapability(H323Capability::MainTypes type, unsigned subType) const;
  // The first audio capability of ours for this H.245 audio type.
  H323AudioCapability* FindAudioCapability(const H245::AudioCapability& pdu, unsigned& frames) const;

  // Our table and descriptors for a terminal capability set.
  void BuildPDU(H245::TerminalCapabilitySet& pdu) const;
  // The remote side's set, as far as `known` tells what its entries are.
  // False when it refers to table entries it does not define.
  bool OnReceivedPDU(const H245::TerminalCapabilitySet& pdu, const H323Capabilities& known);

  void PrintOn(std::ostream& strm) const override;

 private:
  std::vector<std::unique_ptr<H323Capability>> table;
  std::vector<std::vector<std::vector<PINDEX>>> descriptors;
};
