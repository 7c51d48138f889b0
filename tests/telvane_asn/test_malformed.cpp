// Bad input from a caller: cut, bent and oversized messages are refused
// without reading past the buffer; values outside their constraints are
// refused by the encoder instead of going out wrong.
#include "asn_fixtures.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace AsnFixtures;

std::vector<std::vector<uint8_t>> H225Messages()
{
  std::vector<std::vector<uint8_t>> all;
  for (const auto& uuie : {Setup(), CallProceeding(), Alerting(), Connect(), ReleaseComplete(), Facility(),
                           Information(), Progress(), Status(), StatusInquiry()}) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(H225::Encode(uuie, bytes));
    all.push_back(bytes);
  }
  return all;
}

std::vector<std::vector<uint8_t>> H245Messages()
{
  std::vector<std::vector<uint8_t>> all;
  for (const auto& msg : {TerminalCapabilitySet(), MasterSlaveDetermination(), OpenLogicalChannel(),
                          OpenLogicalChannelAck(), UserInputSignal('1', 100), UserInputAlphanumeric("42")}) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(H245::Encode(msg, bytes));
    all.push_back(bytes);
  }
  return all;
}

// Decodes from a copy of exactly `size` octets, so that a read past the
// end is a read past the allocation (caught by the sanitizers).
template <class T, class F>
bool DecodeExactly(const std::vector<uint8_t>& bytes, size_t size, F decode)
{
  std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + size);
  T value;
  return decode(copy.data(), copy.size(), value);
}

auto DecodeH225 = [](const uint8_t* d, size_t n, H225::H323_UserInformation& v) { return H225::Decode(d, n, v); };
auto DecodeH245 = [](const uint8_t* d, size_t n, H245::MultimediaSystemControlMessage& v) {
  return H245::Decode(d, n, v);
};

TEST(Malformed, EveryCutMessageIsRefused)
{
  for (const auto& bytes : H225Messages())
    for (size_t cut = 0; cut < bytes.size(); ++cut)
      EXPECT_FALSE(DecodeExactly<H225::H323_UserInformation>(bytes, cut, DecodeH225)) << Hex(bytes) << " cut " << cut;
  for (const auto& bytes : H245Messages())
    for (size_t cut = 0; cut < bytes.size(); ++cut)
      EXPECT_FALSE(DecodeExactly<H245::MultimediaSystemControlMessage>(bytes, cut, DecodeH245))
          << Hex(bytes) << " cut " << cut;
}

// Flips every bit of every message in turn; counts what still decodes.
template <class T, class Decode, class Encode>
void BendEveryBit(const std::vector<std::vector<uint8_t>>& messages, Decode decode, Encode encode, size_t& decoded,
                  size_t& refused)
{
  for (const auto& bytes : messages)
    for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
      auto bent = bytes;
      bent[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
      T value;
      if (!decode(bent.data(), bent.size(), value)) {
        ++refused;
        continue;
      }
      ++decoded;
      std::vector<uint8_t> again;
      encode(value, again);
    }
}

TEST(Malformed, EveryBentBitDecodesOrIsRefused)
{
  // Whatever a flipped bit makes of a message, decoding ends, and what did
  // decode can be encoded again (or is refused by the encoder).
  size_t decoded = 0, refused = 0;
  BendEveryBit<H225::H323_UserInformation>(
      H225Messages(), DecodeH225, [](const auto& v, auto& out) { return H225::Encode(v, out); }, decoded, refused);
  BendEveryBit<H245::MultimediaSystemControlMessage>(
      H245Messages(), DecodeH245, [](const auto& v, auto& out) { return H245::Encode(v, out); }, decoded, refused);
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(Malformed, CountsAndLengthsBeyondTheInputAreRefused)
{
  struct Bad {
    const char* name;
    const char* hex;
  };
  const Bad h225[] = {
      // Setup whose h245Address claims an IPv4 address and port the input does not have.
      {"address cut short", "20 c0 06 00 08 91 4a 00 04 00 7f 00"},
      // Setup sourceAddress: 16383 aliases announced, none there.
      {"alias count", "20 b8 06 00 08 91 4a 00 04 bf ff"},
      // A fragmented alias count (16K and more).
      {"fragmented count", "20 b8 06 00 08 91 4a 00 04 c1"},
      // Empty input and a lone zero octet.
      {"empty", ""},
      {"one octet", "00"},
  };
  for (const auto& bad : h225) {
    const auto bytes = Bytes(bad.hex);
    H225::H323_UserInformation uuie;
    EXPECT_FALSE(H225::Decode(bytes.data(), bytes.size(), uuie)) << bad.name;
  }
  const Bad h245[] = {
      // terminalCapabilitySet with a capability table of 256 entries, one there.
      {"capability table", "02 30 01 06 00 08 81 75 00 07 ff 80 00 01"},
      // userInput alphanumeric of 16383 octets, two there.
      {"string length", "6d 40 bf ff 31 32"},
      // An open type (signal) longer than what is left.
      {"open type", "6d 81 05 35"},
      // Index of an extension alternative larger than any defined (normally
      // small number beyond 63, then a 4-octet value).
      {"huge index", "c0 04 ff ff ff ff"},
  };
  for (const auto& bad : h245) {
    const auto bytes = Bytes(bad.hex);
    H245::MultimediaSystemControlMessage msg;
    EXPECT_FALSE(H245::Decode(bytes.data(), bytes.size(), msg)) << bad.name;
  }
}

TEST(Malformed, LargeSetsWithinTheirBoundsDecode)
{
  // The largest capability table a peer can send, and 60000 entry numbers
  // in a sendTerminalCapabilitySet: bounded by the input, decoded in full.
  auto tcs = TerminalCapabilitySet();
  auto& table = *tcs.request.terminalCapabilitySet.capabilityTable;
  while (table.size() < 256)
    table.push_back({uint16_t(table.size() + 1),
                     H245::Capability::Audio(H245::Capability::Tag::receiveAudioCapability,
                                             H245::AudioCapability(H245::AudioCapability::Tag::g711Alaw64k, 20))});
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(H245::Encode(tcs, bytes));
  H245::MultimediaSystemControlMessage back;
  ASSERT_TRUE(H245::Decode(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back, tcs);
  table.push_back(table.back());
  EXPECT_FALSE(H245::Encode(tcs, bytes));

  auto send = H245::MultimediaSystemControlMessage::Command(H245::CommandMessage::Tag::sendTerminalCapabilitySet);
  auto& request = send.command.sendTerminalCapabilitySet;
  request.tag = H245::SendTerminalCapabilitySet::Tag::specificRequest;
  request.capabilityTableEntryNumbers.emplace();
  for (unsigned i = 1; i <= 60000; ++i)
    request.capabilityTableEntryNumbers->push_back(uint16_t(i));
  ASSERT_TRUE(H245::Encode(send, bytes));
  ASSERT_TRUE(H245::Decode(bytes.data(), bytes.size(), back));
  EXPECT_EQ(back, send);
  // Cut in the middle of the numbers: refused.
  EXPECT_FALSE(H245::Decode(bytes.data(), bytes.size() / 2, back));
}

TEST(Malformed, EncoderRefusesValuesOutsideTheirConstraints)
{
  struct Bad {
    const char* name;
    std::function<void(H225::H323_UserInformation&)> bend;
  };
  const Bad h225[] = {
      {"letters in dialled digits",
       [](auto& u) { u.h323_uu_pdu.h323_message_body.setup.destinationAddress->at(0).text = "12a"; }},
      {"empty h323-ID", [](auto& u) { u.h323_uu_pdu.h323_message_body.setup.sourceAddress->at(0).h323_ID.clear(); }},
      {"hop count 0", [](auto& u) { u.h323_uu_pdu.h323_message_body.setup.hopCount = 0; }},
      {"non-IA5 URL",
       [](auto& u) {
         u.h323_uu_pdu.h323_message_body.setup.destinationAddress->at(0).tag = H225::AliasAddress::Tag::url_ID;
         u.h323_uu_pdu.h323_message_body.setup.destinationAddress->at(0).text = "h323:\xc3\xa9";
       }},
      {"protocol identifier with one arc",
       [](auto& u) { u.h323_uu_pdu.h323_message_body.setup.protocolIdentifier = {0}; }},
  };
  for (const auto& bad : h225) {
    auto uuie = AsnFixtures::Setup();
    bad.bend(uuie);
    std::vector<uint8_t> bytes = {1, 2, 3};
    EXPECT_FALSE(H225::Encode(uuie, bytes)) << bad.name;
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3})) << "nothing written: " << bad.name;
  }

  auto signal = UserInputSignal('X', 100);
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(H245::Encode(signal, bytes));
  auto olc = OpenLogicalChannel();
  olc.request.openLogicalChannel.forwardLogicalChannelNumber = 0;
  EXPECT_FALSE(H245::Encode(olc, bytes));
  // A multiplex kind that the forward direction does not have.
  olc = OpenLogicalChannel();
  auto reverse = H245::ReverseLogicalChannelParameters();
  reverse.multiplexParameters = H245::MultiplexParameters();
  reverse.multiplexParameters->tag = H245::MultiplexParameters::Tag::h222LogicalChannelParameters;
  olc.request.openLogicalChannel.reverseLogicalChannelParameters = reverse;
  EXPECT_FALSE(H245::Encode(olc, bytes));
}

}  // namespace
