/*
 * Describes what an endpoint can send and receive, and converts that to and from H.245 structures.
 * Each capability class writes itself with OnSendingPDU and recognises a peer's entry with
 * OnReceivedPDU, while the H323Capabilities table owns the objects. Its descriptors group table
 * indexes into simultaneous sets of alternatives; on the wire the same entries are named by
 * capability number, so the two must not be mixed. BuildPDU writes the local table into a
 * capability set, and H323Capabilities::OnReceivedPDU rebuilds a table from a peer's set by
 * cloning the known capabilities that accept its entries.
 */
#include "telvane/capability.h"

#include <ostream>
#include <unordered_map>

#include "telvane/codec_g7231.h"
#include "telvane/codec_g729.h"
#include "telvane/codec_gsm.h"
#include "telvane/rfc2833.h"

namespace {

// The direction is taken as the tag states it and is not turned round: on a capability read from a
// peer, e_Receive means that the peer can receive.
H323Capability::CapabilityDirection DirectionOf(H245::Capability::Tag tag) {
  using T = H245::Capability::Tag;
  switch (tag) {
    case T::receiveAudioCapability:
    case T::receiveUserInputCapability:
    case T::receiveRTPAudioTelephonyEventCapability:
    case T::receiveVideoCapability:
      return H323Capability::e_Receive;
    case T::transmitAudioCapability:
    case T::transmitUserInputCapability:
    case T::transmitVideoCapability:
      return H323Capability::e_Transmit;
    case T::receiveAndTransmitAudioCapability:
    case T::receiveAndTransmitUserInputCapability:
    case T::receiveAndTransmitVideoCapability:
      return H323Capability::e_ReceiveAndTransmit;
    default:
      return H323Capability::e_Unknown;
  }
}

}  // namespace

// Finds out by building a decoder and throwing it away, so a capability counts as usable just when
// its CreateCodec returns an object. BuildPDU uses this to leave out audio formats that cannot be
// run.
bool H323Capability::HasCodec() const {
  std::unique_ptr<H323Codec> codec(CreateCodec(H323Codec::Decoder));
  return codec != nullptr;
}

void H323Capability::PrintOn(std::ostream& strm) const { strm << GetFormatName() << " #" << capabilityNumber; }

///////////////////////////////////////////////////////////////////////////////

H323AudioCapability::H323AudioCapability(unsigned rx, unsigned tx)
    : rxFramesInPacket(std::clamp(rx, 1u, 256u)), txFramesInPacket(std::clamp(tx, 1u, 256u)) {
  // Receive is the starting direction for audio. Both frame counts have already been brought into
  // 1 to 256, so zero becomes 1.
  capabilityDirection = e_Receive;
}

bool H323AudioCapability::OnSendingPDU(H245::Capability& pdu) const {
  H245::Capability::Tag tag;
  switch (capabilityDirection) {
    case e_Transmit:
      tag = H245::Capability::Tag::transmitAudioCapability;
      break;
    case e_ReceiveAndTransmit:
      tag = H245::Capability::Tag::receiveAndTransmitAudioCapability;
      break;
    // An unknown direction is also announced as receive.
    default:
      tag = H245::Capability::Tag::receiveAudioCapability;
      break;
  }
  H245::AudioCapability audio;
  // Calls the overload of the concrete codec class, which chooses the audio tag and how the frame
  // count is expressed. The receive count is the one announced.
  OnSendingPDU(audio, rxFramesInPacket);
  pdu = H245::Capability::Audio(tag, audio);
  return true;
}

bool H323AudioCapability::OnReceivedPDU(const H245::Capability& pdu) {
  unsigned frames;
  // The kind is tested first, so IsMatch looks at the audio part of audio entries only; frames has
  // a value only after a match.
  if (!pdu.IsAudio() || !IsMatch(pdu.audio, frames))
    return false;
  capabilityDirection = DirectionOf(pdu.tag);
  // The peer's figure is limited as in the constructor: 0 becomes 1 and 300 becomes 256.
  // txFramesInPacket, which the codecs are created with, keeps its value.
  rxFramesInPacket = std::clamp(frames, 1u, 256u);
  return true;
}

///////////////////////////////////////////////////////////////////////////////

namespace {

// H.241: the H.264 capability, its profile (baseline) and level (1.2).
const PER::ObjectIdentifier H264Identifier = {0, 0, 8, 241, 0, 0, 1};
constexpr uint8_t H264ProfileParameter = 41, H264LevelParameter = 42;
// 384 kbit/s, in units of 100 bit/s.
constexpr uint16_t VideoBitRate = 3840;

}  // namespace

H323VideoCapability::H323VideoCapability(Kinds k) : kind(k) {}

PString H323VideoCapability::GetFormatName() const {
  // Indexed by kind, so the order of the names must follow the order of the Kinds values.
  static const char* const names[] = {"H.261", "H.263", "H.264"};
  return names[kind];
}

void H323VideoCapability::OnSendingPDU(H245::VideoCapability& pdu) const {
  using Tag = H245::VideoCapability::Tag;
  // Starts from a fresh structure so that nothing from an earlier use of pdu is sent along.
  pdu = H245::VideoCapability();
  switch (kind) {
    case H261:
      pdu.tag = Tag::h261VideoCapability;
      pdu.h261.qcifMPI = 1;
      pdu.h261.cifMPI = 1;
      pdu.h261.maxBitRate = VideoBitRate;
      break;
    case H263:
      pdu.tag = Tag::h263VideoCapability;
      pdu.h263.qcifMPI = 1;
      pdu.h263.cifMPI = 1;
      pdu.h263.maxBitRate = VideoBitRate;
      break;
    case H264:
      pdu.tag = Tag::genericVideoCapability;
      pdu.contents = H245::EncodeGenericCapability(
          H264Identifier, VideoBitRate,
          {{H264ProfileParameter, H245::GenericParameterValue::BooleanArray, 64},
           {H264LevelParameter, H245::GenericParameterValue::UnsignedMin, 29}});
      break;
  }
}

bool H323VideoCapability::IsMatch(const H245::VideoCapability& pdu) const {
  using Tag = H245::VideoCapability::Tag;
  PER::ObjectIdentifier id;
  switch (kind) {
    case H261:
      return pdu.tag == Tag::h261VideoCapability;
    case H263:
      return pdu.tag == Tag::h263VideoCapability;
    case H264:
      return pdu.tag == Tag::genericVideoCapability && H245::GenericCapabilityId(pdu.contents, id) &&
             id == H264Identifier;
  }
  return false;
}

bool H323VideoCapability::OnSendingPDU(H245::Capability& pdu) const {
  pdu = H245::Capability();
  pdu.tag = capabilityDirection == e_Transmit            ? H245::Capability::Tag::transmitVideoCapability
            : capabilityDirection == e_ReceiveAndTransmit ? H245::Capability::Tag::receiveAndTransmitVideoCapability
                                                          : H245::Capability::Tag::receiveVideoCapability;
  OnSendingPDU(pdu.video);
  return true;
}

bool H323VideoCapability::OnReceivedPDU(const H245::Capability& pdu) {
  using T = H245::Capability::Tag;
  // The tag is checked before pdu.video is looked at, and the direction is stored only after a
  // full match, so a refused entry leaves this object unchanged.
  if ((pdu.tag != T::receiveVideoCapability && pdu.tag != T::transmitVideoCapability &&
       pdu.tag != T::receiveAndTransmitVideoCapability) ||
      !IsMatch(pdu.video))
    return false;
  capabilityDirection = DirectionOf(pdu.tag);
  return true;
}

///////////////////////////////////////////////////////////////////////////////

H323_G711Capability::H323_G711Capability(Mode m, Speed s) : H323AudioCapability(30, 20), mode(m), speed(s) {}

PString H323_G711Capability::GetFormatName() const {
  return PString(mode == ALaw ? "G.711-ALaw-" : "G.711-uLaw-") + (speed == At64k ? "64k" : "56k");
}

// The 56k variants have no codec and return nullptr, which makes HasCodec false and keeps them out
// of the set BuildPDU writes.
H323Codec* H323_G711Capability::CreateCodec(H323Codec::Direction direction) const {
  if (speed != At64k)
    return nullptr;
  return new H323_G711Codec(mode == ALaw ? H323_G711Codec::ALaw : H323_G711Codec::MuLaw, direction, txFramesInPacket);
}

// These are the static RTP payload types, 0 for mu-law and 8 for A-law; the speed makes no
// difference.
unsigned H323_G711Capability::GetPayloadType() const { return mode == ALaw ? 8 : 0; }

// Both sending and matching take the tag from here, so an entry is recognised by exactly the law
// and speed it would be sent with.
H245::AudioCapability::Tag H323_G711Capability::GetTag() const {
  using T = H245::AudioCapability::Tag;
  if (mode == ALaw)
    return speed == At64k ? T::g711Alaw64k : T::g711Alaw56k;
  return speed == At64k ? T::g711Ulaw64k : T::g711Ulaw56k;
}

void H323_G711Capability::OnSendingPDU(H245::AudioCapability& pdu, unsigned frames) const {
  pdu = H245::AudioCapability(GetTag(), uint16_t(std::clamp(frames, 1u, 256u)));
}

bool H323_G711Capability::IsMatch(const H245::AudioCapability& pdu, unsigned& frames) const {
  if (pdu.tag != GetTag())
    return false;
  frames = pdu.frames;
  return true;
}

///////////////////////////////////////////////////////////////////////////////

H323_G7231Capability::H323_G7231Capability(bool silence) : H323AudioCapability(8, 1), allowSilenceSuppression(silence) {}

void H323_G7231Capability::OnSendingPDU(H245::AudioCapability& pdu, unsigned frames) const {
  pdu = H245::AudioCapability();
  pdu.tag = H245::AudioCapability::Tag::g7231;
  pdu.g7231.maxAl_sduAudioFrames = uint16_t(std::clamp(frames, 1u, 256u));
  pdu.g7231.silenceSuppression = allowSilenceSuppression;
}

H323Codec* H323_G7231Capability::CreateCodec(H323Codec::Direction direction) const {
  return new H323_G7231Codec(direction, txFramesInPacket);
}

// Silence suppression takes no part in the match; this object keeps its own setting whatever the
// peer states.
bool H323_G7231Capability::IsMatch(const H245::AudioCapability& pdu, unsigned& frames) const {
  if (pdu.tag != H245::AudioCapability::Tag::g7231)
    return false;
  frames = pdu.g7231.maxAl_sduAudioFrames;
  return true;
}

///////////////////////////////////////////////////////////////////////////////

H323_G729Capability::H323_G729Capability(bool a) : H323AudioCapability(6, 2), annexA(a) {}

void H323_G729Capability::OnSendingPDU(H245::AudioCapability& pdu, unsigned frames) const {
  pdu = H245::AudioCapability(annexA ? H245::AudioCapability::Tag::g729AnnexA : H245::AudioCapability::Tag::g729,
                              uint16_t(std::clamp(frames, 1u, 256u)));
}

H323Codec* H323_G729Capability::CreateCodec(H323Codec::Direction direction) const {
  return new H323_G729Codec(annexA, direction, txFramesInPacket);
}

// Plain G.729 and Annex A are separate entries, and each object accepts just its own tag.
// Supporting both takes two objects in the table.
bool H323_G729Capability::IsMatch(const H245::AudioCapability& pdu, unsigned& frames) const {
  if (pdu.tag != (annexA ? H245::AudioCapability::Tag::g729AnnexA : H245::AudioCapability::Tag::g729))
    return false;
  frames = pdu.frames;
  return true;
}

///////////////////////////////////////////////////////////////////////////////

H323_GSM0610Capability::H323_GSM0610Capability() : H323AudioCapability(3, 1) {}

void H323_GSM0610Capability::OnSendingPDU(H245::AudioCapability& pdu, unsigned frames) const {
  pdu = H245::AudioCapability();
  pdu.tag = H245::AudioCapability::Tag::gsmFullRate;
  // GSM states its packet size in bytes, with 33 bytes to a frame: 3 frames give 99. The upper
  // limit is 256 bytes, so 8 frames, or 264 bytes, are sent as 256.
  pdu.gsm.audioUnitSize = uint16_t(std::clamp(frames * 33, 33u, 256u));
  pdu.gsm.comfortNoise = false;
  pdu.gsm.scrambled = false;
}

H323Codec* H323_GSM0610Capability::CreateCodec(H323Codec::Direction direction) const {
  return new H323_GSM0610Codec(direction, txFramesInPacket);
}

bool H323_GSM0610Capability::IsMatch(const H245::AudioCapability& pdu, unsigned& frames) const {
  if (pdu.tag != H245::AudioCapability::Tag::gsmFullRate)
    return false;
  // Turns bytes back into whole frames: 99 gives 3, and 256 gives 7 because the remainder is
  // dropped. A size below 33 would give 0 and is raised to 1.
  frames = std::max(1u, unsigned(pdu.gsm.audioUnitSize) / 33);
  return true;
}

///////////////////////////////////////////////////////////////////////////////

H323_UserInputCapability::H323_UserInputCapability(SubTypes type)
    : subType(type), payloadType(RFC2833::DefaultPayloadType) {
  capabilityDirection = e_ReceiveAndTransmit;
}

namespace {
// Indexed by subType, so the order must follow the SubTypes values. SignalToneRFC2833 has no entry
// here, which is why both methods below deal with it before they use the table.
const H245::UserInputCapability::Tag UserInputTags[] = {
    H245::UserInputCapability::Tag::basicString, H245::UserInputCapability::Tag::iA5String,
    H245::UserInputCapability::Tag::generalString, H245::UserInputCapability::Tag::dtmf,
    H245::UserInputCapability::Tag::hookflash,
};
}

bool H323_UserInputCapability::OnSendingPDU(H245::Capability& pdu) const {
  if (subType == SignalToneRFC2833) {
    // In RFC 2833 events 0 to 16 cover the digits, *, #, A to D and the hook flash.
    pdu = H245::Capability::TelephonyEvents(uint8_t(payloadType), "0-16");
    return true;
  }
  pdu = H245::Capability::UserInput(H245::Capability::Tag::receiveAndTransmitUserInputCapability, UserInputTags[subType]);
  return true;
}

bool H323_UserInputCapability::OnReceivedPDU(const H245::Capability& pdu) {
  if (subType == SignalToneRFC2833) {
    if (pdu.tag != H245::Capability::Tag::receiveRTPAudioTelephonyEventCapability)
      return false;
    // The peer's dynamic payload type replaces the default one. The tag accepted here exists in
    // the receive form, hence the fixed direction on the next line.
    payloadType = pdu.audioTelephonyEvent.dynamicRTPPayloadType;
    capabilityDirection = e_Receive;
    return true;
  }
  if (!pdu.IsUserInput() || pdu.userInput.tag != UserInputTags[subType])
    return false;
  capabilityDirection = DirectionOf(pdu.tag);
  return true;
}

void H323_UserInputCapability::AddAllCapabilities(H323Capabilities& capabilities, PINDEX descriptorNum,
                                                  PINDEX simultaneous) {
  // Ownership of each new object passes to the table. Sharing one set is harmless to the meaning,
  // since BuildPDU gives each user input entry a set of its own.
  for (int i = 0; i < NumSubTypes; i++)
    capabilities.SetCapability(descriptorNum, simultaneous, new H323_UserInputCapability(SubTypes(i)));
}

///////////////////////////////////////////////////////////////////////////////

H323Capabilities::H323Capabilities(const H323Capabilities& other) : PObject(other) { *this = other; }

H323Capabilities& H323Capabilities::operator=(const H323Capabilities& other) {
  // Without this test, assigning a table to itself would destroy the entries before they could be
  // cloned.
  if (this == &other)
    return *this;
  table.clear();
  for (const auto& capability : other.table)
    table.emplace_back(capability->Clone());
  // The descriptors hold indexes, not pointers. The clones stand in the same order as the
  // originals, so the indexes can be copied as they are.
  descriptors = other.descriptors;
  return *this;
}

// Takes ownership of the object and returns its table index, or P_MAX_INDEX for nullptr.
PINDEX H323Capabilities::Add(H323Capability* capability) {
  if (capability == nullptr)
    return P_MAX_INDEX;
  // Adding an object the table already holds returns its old index; a second owning pointer to it
  // would delete it twice.
  for (PINDEX i = 0; i < table.size(); i++)
    if (table[i].get() == capability)
      return i;
  // Picks one more than the highest number in use, so gaps are not filled: after 1, 2 and 5 comes
  // 6. The first entry of an empty table gets 1.
  unsigned number = 1;
  for (const auto& existing : table)
    number = std::max(number, existing->GetCapabilityNumber() + 1);
  capability->SetCapabilityNumber(number);
  table.emplace_back(capability);
  return table.size() - 1;
}

PINDEX H323Capabilities::SetCapability(PINDEX descriptorNum, PINDEX simultaneousNum, H323Capability* capability) {
  // Runs before the descriptors are touched, so a null capability does not leave an empty
  // descriptor or set behind.
  PINDEX index = Add(capability);
  if (index == P_MAX_INDEX)
    return index;
  // A position past the end means "append", not "grow to that size": with one descriptor present,
  // asking for number 5 creates index 1. The simultaneous sets below work the same way.
  if (descriptorNum == P_MAX_INDEX || descriptorNum >= descriptors.size()) {
    descriptors.emplace_back();
    descriptorNum = descriptors.size() - 1;
  }
  auto& simultaneous = descriptors[descriptorNum];
  if (simultaneousNum == P_MAX_INDEX || simultaneousNum >= simultaneous.size()) {
    simultaneous.emplace_back();
    simultaneousNum = simultaneous.size() - 1;
  }
  simultaneous[simultaneousNum].push_back(index);
  return index;
}

// Both go together, because descriptor indexes are meaningless without the table. Pointers handed
// out by the Find methods are invalid afterwards.
void H323Capabilities::RemoveAll() {
  table.clear();
  descriptors.clear();
}

// Returns the first match in table order, and the table still owns it.
H323Capability* H323Capabilities::FindCapability(const PString& formatName) const {
  for (const auto& capability : table)
    if (capability->GetFormatName() *= formatName)
      return capability.get();
  return nullptr;
}

H323Capability* H323Capabilities::FindCapability(unsigned number) const {
  for (const auto& capability : table)
    if (capability->GetCapabilityNumber() == number)
      return capability.get();
  return nullptr;
}

// subType counts only for user input; for other types the first entry of that main type is
// returned.
H323Capability* H323Capabilities::FindCapability(H323Capability::MainTypes type, unsigned subType) const {
  for (const auto& capability : table) {
    if (capability->GetMainType() != type)
      continue;
    if (type != H323Capability::e_UserInput)
      return capability.get();
    if (static_cast<H323_UserInputCapability&>(*capability).GetSubType() == subType)
      return capability.get();
  }
  return nullptr;
}

// Gives the first audio entry that accepts pdu, so table order settles which one wins. Use frames
// only when the result is not nullptr.
H323AudioCapability* H323Capabilities::FindAudioCapability(const H245::AudioCapability& pdu, unsigned& frames) const {
  for (const auto& capability : table) {
    if (capability->GetMainType() != H323Capability::e_Audio)
      continue;
    auto& audio = static_cast<H323AudioCapability&>(*capability);
    if (audio.IsMatch(pdu, frames))
      return &audio;
  }
  return nullptr;
}

void H323Capabilities::BuildPDU(H245::TerminalCapabilitySet& pdu) const {
  pdu.protocolIdentifier = H245::ProtocolId();
  H245::MultiplexCapability multiplex;
  multiplex.tag = H245::MultiplexCapability::Tag::h2250Capability;
  H245::H2250Capability& h2250 = multiplex.h2250Capability;
  h2250.maximumAudioDelayJitter = 60;
  for (H245::MultipointCapability* mp : {&h2250.receiveMultipointCapability, &h2250.transmitMultipointCapability,
                                         &h2250.receiveAndTransmitMultipointCapability})
    mp->mediaDistributionCapability.assign(1, H245::MediaDistributionCapability());
  pdu.multiplexCapability = multiplex;

  // Only what calls can really use goes on the wire.
  std::vector<bool> offered(table.size());
  // Entries are collected here while offered records, by table index, which ones made it, so the
  // descriptors below can leave out the rest.
  std::vector<H245::CapabilityTableEntry> entries;
  for (PINDEX i = 0; i < table.size(); i++) {
    const H323Capability& capability = *table[i];
    // Only audio is held back for want of a codec; video and user input go on to OnSendingPDU.
    if (capability.GetMainType() == H323Capability::e_Audio && !capability.HasCodec())
      continue;
    H245::CapabilityTableEntry entry;
    entry.capabilityTableEntryNumber = uint16_t(capability.GetCapabilityNumber());
    H245::Capability pduCapability;
    if (!capability.OnSendingPDU(pduCapability))
      continue;
    entry.capability = pduCapability;
    entries.push_back(entry);
    offered[i] = true;
  }
  // With nothing to offer, the table and descriptors of pdu are left untouched, and only the
  // protocol identifier and multiplex capability have been filled in.
  if (entries.empty())
    return;
  pdu.capabilityTable = entries;

  // An alternative set lists alternatives of one kind: the audio codecs go
  // together, each way of sending user input stands in a set of its own so
  // that it can go with any codec.
  std::vector<H245::CapabilityDescriptor> pduDescriptors;
  // The descriptor number is a single byte, so 0 to 255 is the whole range and later descriptors
  // are not sent.
  for (PINDEX d = 0; d < descriptors.size() && d < 256; d++) {
    H245::CapabilityDescriptor descriptor;
    descriptor.capabilityDescriptorNumber = uint8_t(d);
    std::vector<H245::AlternativeCapabilitySet> sets;
    // Splits a local set by kind. If numbers 1 and 2 are audio and 3 and 4 are user input, the
    // sets become {1, 2}, {3} and {4}: one of the two codecs together with both input methods.
    // Video entries also get sets of their own.
    for (const auto& alternatives : descriptors[d]) {
      H245::AlternativeCapabilitySet audio;
      for (PINDEX index : alternatives) {
        // A descriptor must not name a number that is absent from the table sent above.
        if (!offered[index])
          continue;
        uint16_t number = uint16_t(table[index]->GetCapabilityNumber());
        if (table[index]->GetMainType() == H323Capability::e_Audio)
          audio.push_back(number);
        else
          sets.push_back(H245::AlternativeCapabilitySet{number});
      }
      // Audio goes to the front, so cutting the list to 256 sets below drops sets from the other
      // end first.
      if (!audio.empty())
        sets.insert(sets.begin(), audio);
    }
    if (sets.size() > 256)
      sets.resize(256);
    if (!sets.empty())
      descriptor.simultaneousCapabilities = sets;
    // A descriptor with no sets left is still sent, which keeps the numbers in step with the local
    // positions.
    pduDescriptors.push_back(descriptor);
  }
  if (!pduDescriptors.empty())
    pdu.capabilityDescriptors = pduDescriptors;
}

// Returns false when a descriptor names a number the peer's table does not define; what was read
// up to then stays in place. known must be a different object, since this table is emptied first.
bool H323Capabilities::OnReceivedPDU(const H245::TerminalCapabilitySet& pdu, const H323Capabilities& known) {
  RemoveAll();
  // The table numbers defined, and where those we know are in our table.
  // A map as small as the set: a peer may send many sets in one call.
  std::unordered_map<uint16_t, PINDEX> indexOf;
  if (pdu.capabilityTable) {
    indexOf.reserve(pdu.capabilityTable->size());
    for (const auto& entry : *pdu.capabilityTable) {
      // The number is registered even if its capability is missing or unknown to us. P_MAX_INDEX
      // then marks "defined but not usable", which the descriptor loop treats differently from a
      // number never defined.
      PINDEX& index = indexOf.try_emplace(entry.capabilityTableEntryNumber, P_MAX_INDEX).first->second;
      if (!entry.capability)
        continue;
      for (const auto& candidate : known.table) {
        // OnReceivedPDU changes the object it is called on, so a clone is tried and the entries of
        // known stay as they were.
        std::unique_ptr<H323Capability> capability(candidate->Clone());
        if (capability->OnReceivedPDU(*entry.capability)) {
          // The clone takes the peer's number, so that FindCapability by number finds what the
          // peer refers to. Add is avoided for the same reason: it would assign a number of ours.
          capability->SetCapabilityNumber(entry.capabilityTableEntryNumber);
          // If a number is defined twice, descriptors keep pointing at the first usable
          // definition, although the later one also enters the table.
          if (index == P_MAX_INDEX)
            index = table.size();
          table.push_back(std::move(capability));
          break;
        }
      }
    }
  }
  // A set without descriptors is accepted and leaves just the table filled.
  if (!pdu.capabilityDescriptors)
    return true;
  for (const auto& descriptor : *pdu.capabilityDescriptors) {
    auto& simultaneous = descriptors.emplace_back();
    if (!descriptor.simultaneousCapabilities)
      continue;
    for (const auto& alternatives : *descriptor.simultaneousCapabilities) {
      auto& set = simultaneous.emplace_back();
      for (uint16_t number : alternatives) {
        // Suppose the peer defines 1, which we know at index 0, and 2, which we do not. The
        // alternatives {1, 2} become {0}, while {1, 3} make the whole call return false.
        const auto found = indexOf.find(number);
        if (found == indexOf.end())
          return false;
        if (found->second != P_MAX_INDEX)
          set.push_back(found->second);
      }
    }
  }
  return true;
}

// Prints the entries in table order with their numbers, for example "G.711-ALaw-64k #1, H.261 #2".
void H323Capabilities::PrintOn(std::ostream& strm) const {
  for (PINDEX i = 0; i < table.size(); i++)
    strm << (i > 0 ? ", " : "") << *table[i];
}
