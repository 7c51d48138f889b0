/*
 * Turns bytes into Base64 text and back, computes MD5 digests, enciphers blocks with TEA and
 * generates ISAAC random numbers. Enciphering loads the key through Initialise, runs EncodeBlock
 * over the data and closes with a block that carries a length count; the text forms then pass
 * through Base64, and decoding takes the same path backwards. Base64 and digest objects work in
 * steps: start, process the data in pieces, complete. Bytes that do not yet fill a group or block
 * wait in members between calls. Finishing a digest wipes its state, so the object needs Start
 * before it is used again.
 */
#include "kalclass/cypher.h"

#include <cstring>
#include <ctime>

// Assertions of this module name their source the same on every build tree.
#define CYPHER_ASSERT(cond, msg) ((cond) ? true : (PAssertFunc("kalclass/cypher", __LINE__, msg), false))

namespace {

constexpr char Binary2Base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet above, computed from it at compile time so that the two cannot disagree.
// Characters outside the alphabet, '=' and line ends among them, map to -1, which is why the
// element type is explicitly signed.
struct Base64Table {
  signed char value[256];
  constexpr Base64Table() : value()
  {
    for (int i = 0; i < 256; ++i)
      value[i] = -1;
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(Binary2Base64[i])] = static_cast<signed char>(i);
  }
};
constexpr Base64Table Base642Binary;

// Assembled by shifts, so the result does not depend on the machine's byte order or on alignment:
// bytes 01 02 03 04 give 0x01020304. Each byte is widened before its shift, because a plain BYTE
// would promote to int and overflow at the top.
inline DWORD GetBigEndian(const BYTE* p)
{
  return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
}

inline void PutBigEndian(BYTE* p, DWORD v)
{
  p[0] = BYTE(v >> 24);
  p[1] = BYTE(v >> 16);
  p[2] = BYTE(v >> 8);
  p[3] = BYTE(v);
}

// The opposite order to GetBigEndian: bytes 01 02 03 04 give 0x04030201. MD5 words and the TEA key
// use this form, TEA blocks the other.
inline DWORD GetLittleEndian(const BYTE* p)
{
  return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}

inline void PutLittleEndian(BYTE* p, DWORD v)
{
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
  p[2] = BYTE(v >> 16);
  p[3] = BYTE(v >> 24);
}

// Wipes state that held secrets so the compiler cannot drop the stores.
void SecureZero(void* p, size_t n)
{
  // Writes through a volatile pointer count as observable, so they stay even when the memory is
  // never read again.
  volatile BYTE* v = static_cast<volatile BYTE*>(p);
  while (n-- > 0)
    *v++ = 0;
}

} // namespace


///////////////////////////////////////////////////////////////////////////////
// PBase64

PBase64::PBase64()
{
  // Both directions are made ready, so a new object can encode or decode without a Start call.
  // Their members are separate and do not disturb each other.
  StartEncoding();
  StartDecoding();
}


void PBase64::StartEncoding(bool crlfs)
{
  encodedString.MakeEmpty();
  encodeLength = 0;
  saveCount = 0;
  nextLine = 0;
  useCRLFs = crlfs;
}


void PBase64::ProcessEncoding(const PString& str)
{
  ProcessEncoding(str.c_str(), str.GetLength());
}


void PBase64::ProcessEncoding(const PBYTEArray& data)
{
  ProcessEncoding(data.data(), data.size());
}


// Splits 24 bits into four 6-bit values. For "Man" (77, 97, 110) they are 19, 22, 5 and 46,
// written as "TWFu".
void PBase64::OutputBase64(const BYTE* triple)
{
  std::string& out = encodedString.str();
  out += Binary2Base64[triple[0] >> 2];
  out += Binary2Base64[((triple[0] & 3) << 4) | (triple[1] >> 4)];
  out += Binary2Base64[((triple[1] & 15) << 2) | (triple[2] >> 6)];
  out += Binary2Base64[triple[2] & 63];
  encodeLength += 4;
  // 19 groups of 4 make a line of 76 characters, from 57 input bytes. The break follows the 19th
  // group at once, so input of exactly 57 bytes ends with a line break.
  if (++nextLine >= 19) {
    if (useCRLFs) {
      out += '\r';
      ++encodeLength;
    }
    out += '\n';
    ++encodeLength;
    nextLine = 0;
  }
}


void PBase64::ProcessEncoding(const void* dataPtr, PINDEX length)
{
  if (dataPtr == nullptr || length == 0)
    return;

  const BYTE* data = static_cast<const BYTE*>(dataPtr);
  encodedString.str().reserve(encodedString.GetLength() + (length + 2) / 3 * 4 + (length / 57 + 1) * 2);

  // Completes the triple left by the previous call first, so the split of the input does not
  // change the output. Pieces of 4 and 2 bytes give one group in the first call, keep one byte,
  // and give the second group here.
  while (saveCount < 3 && length > 0) {
    saveTriple[saveCount++] = *data++;
    --length;
  }
  // Still short of a triple: the bytes stay saved for the next call or for CompleteEncoding.
  if (saveCount < 3)
    return;
  OutputBase64(saveTriple);

  while (length >= 3) {
    OutputBase64(data);
    data += 3;
    length -= 3;
  }

  // Zero to two bytes are left, too few for a group.
  saveCount = length;
  for (PINDEX i = 0; i < length; ++i)
    saveTriple[i] = data[i];
}


PString PBase64::CompleteEncoding()
{
  std::string& out = encodedString.str();
  // One leftover byte gives two characters and "==", two give three and "=", with the unused low
  // bits zero. "M" becomes "TQ==" and "Ma" becomes "TWE=". With nothing left over no padding is
  // added.
  switch (saveCount) {
    case 1:
      out += Binary2Base64[saveTriple[0] >> 2];
      out += Binary2Base64[(saveTriple[0] & 3) << 4];
      out += "==";
      encodeLength += 4;
      break;
    case 2:
      out += Binary2Base64[saveTriple[0] >> 2];
      out += Binary2Base64[((saveTriple[0] & 3) << 4) | (saveTriple[1] >> 4)];
      out += Binary2Base64[(saveTriple[1] & 15) << 2];
      out += '=';
      encodeLength += 4;
      break;
    default:
      break;
  }
  // Keeps a second call from appending the tail again. The text itself stays until StartEncoding
  // clears it.
  saveCount = 0;
  return encodedString;
}


PString PBase64::Encode(const void* data, PINDEX length)
{
  PBase64 encoder;
  encoder.ProcessEncoding(data, length);
  return encoder.CompleteEncoding();
}


PString PBase64::Encode(const PBYTEArray& data)
{
  return Encode(data.data(), data.size());
}


PString PBase64::Encode(const PString& str)
{
  return Encode(str.c_str(), str.GetLength());
}


void PBase64::StartDecoding()
{
  perfectDecode = true;
  quadPosition = 0;
  decodedData.clear();
  decodeSize = 0;
}


bool PBase64::ProcessDecoding(const PString& str)
{
  return ProcessDecoding(str.c_str(), str.GetLength());
}


// Returns true only when padding ended the data; what follows the padding in this piece is not
// read. False otherwise just means that more text may come, or that the pointer was null. An
// unfinished group is kept in quadValues for the next call.
bool PBase64::ProcessDecoding(const char* text, PINDEX length)
{
  if (text == nullptr)
    return false;

  decodedData.reserve(decodeSize + length / 4 * 3 + 3);

  for (PINDEX i = 0; i < length; ++i) {
    const char c = text[i];
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    const int value = Base642Binary.value[static_cast<unsigned char>(c)];
    if (value >= 0) {
      quadValues[quadPosition++] = BYTE(value);
      if (quadPosition == 4) {
        // Joins four 6-bit values into three bytes; the BYTE casts drop the bits already used. For
        // "TWFu", 19, 22, 5 and 46 give 77, 97 and 110, which is "Man".
        decodedData.push_back(BYTE((quadValues[0] << 2) | (quadValues[1] >> 4)));
        decodedData.push_back(BYTE((quadValues[1] << 4) | (quadValues[2] >> 2)));
        decodedData.push_back(BYTE((quadValues[2] << 6) | quadValues[3]));
        decodeSize += 3;
        quadPosition = 0;
      }
      continue;
    }

    switch (c) {
      case '\r':
      // Line breaks are skipped, even inside a group, so the encoder's wrapped output can be read
      // back.
      case '\n':
        break;

      case '=':
        // Three values carry 18 bits: two bytes, and two spare bits that are dropped. "TWE=" gives
        // "Ma".
        if (quadPosition == 3) {
          decodedData.push_back(BYTE((quadValues[0] << 2) | (quadValues[1] >> 4)));
          decodedData.push_back(BYTE((quadValues[1] << 4) | (quadValues[2] >> 2)));
          decodeSize += 2;
          quadPosition = 0;
          return true;
        }
        // Two values carry 12 bits, of which the first 8 make the single byte: "TQ==" gives "M".
        if (quadPosition == 2 && i + 1 < length && text[i + 1] == '=') {
          decodedData.push_back(BYTE((quadValues[0] << 2) | (quadValues[1] >> 4)));
          decodeSize += 1;
          quadPosition = 0;
          return true;
        }
        perfectDecode = false;
        break;

      default:
        perfectDecode = false;
        break;
    }
  }

  return false;
}


PBYTEArray PBase64::GetDecodedData()
{
  perfectDecode = quadPosition == 0;
  decodedData.resize(decodeSize);
  return decodedData;
}


PString PBase64::Decode(const PString& str)
{
  PBYTEArray data;
  Decode(str, data);
  return PString(reinterpret_cast<const char*>(data.data()), data.size());
}


bool PBase64::Decode(const PString& str, PBYTEArray& data)
{
  PBase64 decoder;
  decoder.ProcessDecoding(str);
  data = decoder.GetDecodedData();
  return decoder.IsDecodeOK();
}


///////////////////////////////////////////////////////////////////////////////
// PMessageDigest5

namespace {

// Needs n from 1 to 31, since a shift by 32 is undefined for a 32-bit word. The steps below use 4
// to 23.
inline DWORD RotateLeft(DWORD x, unsigned n)
{
  return (x << n) | (x >> (32 - n));
}

// Bitwise choice: takes y where x has a one and z elsewhere. G does the same with z as the
// selector.
inline DWORD F(DWORD x, DWORD y, DWORD z) { return (x & y) | (~x & z); }
inline DWORD G(DWORD x, DWORD y, DWORD z) { return (x & z) | (y & ~z); }
inline DWORD H(DWORD x, DWORD y, DWORD z) { return x ^ y ^ z; }
inline DWORD I(DWORD x, DWORD y, DWORD z) { return y ^ (x | ~z); }

// The round function is a template argument, fixed at compile time. Callers rotate the order of
// the four state words from step to step, so no values need to be moved between them.
template<DWORD (*Fn)(DWORD, DWORD, DWORD)>
inline void Step(DWORD& a, DWORD b, DWORD c, DWORD d, DWORD x, unsigned s, DWORD ac)
{
  a = RotateLeft(a + Fn(b, c, d) + x + ac, s) + b;
}

} // namespace


PMessageDigest5::PMessageDigest5()
{
  Start();
}


void PMessageDigest5::Start()
{
  std::memset(buffer, 0, sizeof(buffer));
  // These start values, like the constants in Transform, are fixed by the MD5 standard; changing
  // one alters every digest.
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
  count = 0;
}


void PMessageDigest5::Process(const PString& str)
{
  Process(str.c_str(), str.GetLength());
}


void PMessageDigest5::Process(const void* dataPtr, PINDEX length)
{
  if (dataPtr == nullptr || length == 0)
    return;

  const BYTE* data = static_cast<const BYTE*>(dataPtr);
  // The count is in bits, so dividing by 8 and taking the low six bits gives the bytes already
  // waiting in the buffer. After 70 bytes that is 560 bits, and the index is 6.
  PINDEX index = PINDEX((count >> 3) & 0x3f);
  count += uint64_t(length) << 3;

  const PINDEX partLength = 64 - index;
  PINDEX i = 0;
  // Once the buffer can be filled it is hashed first, to keep the byte order; further whole blocks
  // are hashed straight from the input. With 10 bytes waiting and 150 coming in, 54 fill the
  // buffer, 64 are hashed directly and 32 remain.
  if (length >= partLength) {
    std::memcpy(&buffer[index], data, partLength);
    Transform(buffer);
    for (i = partLength; i + 63 < length; i += 64)
      Transform(&data[i]);
    index = 0;
  }
  // Fewer than 64 bytes remain here, so they fit behind whatever the buffer already holds.
  std::memcpy(&buffer[index], &data[i], length - i);
}


void PMessageDigest5::Transform(const BYTE* block)
{
  DWORD x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = GetLittleEndian(&block[i * 4]);

  DWORD a = state[0], b = state[1], c = state[2], d = state[3];

  // Four rounds of 16 steps follow, and each round uses every message word once. The first takes
  // them in order.
  Step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
  Step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
  Step<F>(c, d, a, b, x[2], 17, 0x242070db);
  Step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
  Step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
  Step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
  Step<F>(c, d, a, b, x[6], 17, 0xa8304613);
  Step<F>(b, c, d, a, x[7], 22, 0xfd469501);
  Step<F>(a, b, c, d, x[8], 7, 0x698098d8);
  Step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
  Step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
  Step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
  Step<F>(a, b, c, d, x[12], 7, 0x6b901122);
  Step<F>(d, a, b, c, x[13], 12, 0xfd987193);
  Step<F>(c, d, a, b, x[14], 17, 0xa679438e);
  Step<F>(b, c, d, a, x[15], 22, 0x49b40821);

  // The word index now advances by 5 modulo 16: 1, 6, 11, 0.
  Step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
  Step<G>(d, a, b, c, x[6], 9, 0xc040b340);
  Step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
  Step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  Step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
  Step<G>(d, a, b, c, x[10], 9, 0x02441453);
  Step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
  Step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  Step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
  Step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
  Step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
  Step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
  Step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
  Step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
  Step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
  Step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Advances by 3 from word 5: 5, 8, 11, 14, 1.
  Step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
  Step<H>(d, a, b, c, x[8], 11, 0x8771f681);
  Step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
  Step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
  Step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
  Step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
  Step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
  Step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
  Step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
  Step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
  Step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
  Step<H>(b, c, d, a, x[6], 23, 0x04881d05);
  Step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
  Step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
  Step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
  Step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

  // Advances by 7 from word 0: 0, 7, 14, 5.
  Step<I>(a, b, c, d, x[0], 6, 0xf4292244);
  Step<I>(d, a, b, c, x[7], 10, 0x432aff97);
  Step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
  Step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
  Step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
  Step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
  Step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
  Step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
  Step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
  Step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  Step<I>(c, d, a, b, x[6], 15, 0xa3014314);
  Step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
  Step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
  Step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
  Step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  Step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

  // Adding to the old state, not replacing it, chains this block to all earlier ones.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;

  SecureZero(x, sizeof(x));
}


void PMessageDigest5::Finish(BYTE digest[16])
{
  // The length must be taken before padding, because Process adds the padding to count as well. It
  // is stored low byte first.
  BYTE bits[8];
  for (int i = 0; i < 8; ++i)
    bits[i] = BYTE(count >> (8 * i));

  // Pad to 56 bytes mod 64, then the bit count.
  static const BYTE padding[64] = { 0x80 };
  const PINDEX index = PINDEX((count >> 3) & 0x3f);
  // Leaves exactly 8 bytes for the length. A 3-byte message gets 53 bytes of padding and fills one
  // block; with 60 bytes waiting, 60 more are added, and the length ends a second block.
  const PINDEX padLength = index < 56 ? 56 - index : 120 - index;
  Process(padding, padLength);
  Process(bits, 8);

  for (int i = 0; i < 4; ++i)
    PutLittleEndian(&digest[i * 4], state[i]);

  SecureZero(buffer, sizeof(buffer));
  SecureZero(state, sizeof(state));
  count = 0;
}


PString PMessageDigest5::Complete()
{
  BYTE digest[16];
  Finish(digest);
  // The text form is Base64, not hexadecimal: 16 bytes give 24 characters, the last two "==".
  return PBase64::Encode(digest, sizeof(digest));
}


void PMessageDigest5::Complete(Code& result)
{
  BYTE digest[16];
  Finish(digest);
  for (int i = 0; i < 4; ++i)
    result.value[i] = GetLittleEndian(&digest[i * 4]);
}


void PMessageDigest5::Complete(PBYTEArray& digest)
{
  digest.resize(16);
  Finish(digest.data());
}


PString PMessageDigest5::Encode(const PString& str)
{
  PMessageDigest5 digestor;
  digestor.Process(str);
  return digestor.Complete();
}


///////////////////////////////////////////////////////////////////////////////
// PCypher

PCypher::PCypher(PINDEX blkSize, int mode)
  : blockSize(blkSize)
  , chainMode(mode)
{
}


PCypher::PCypher(const void* keyData, PINDEX keyLength, PINDEX blkSize, int mode)
  : key(static_cast<const BYTE*>(keyData), keyLength)
  , blockSize(blkSize)
  , chainMode(mode)
{
}


PString PCypher::Encode(const PString& str)
{
  return Encode(str.c_str(), str.GetLength());
}


PString PCypher::Encode(const PBYTEArray& clear)
{
  return Encode(clear.data(), clear.size());
}


PString PCypher::Encode(const void* data, PINDEX length)
{
  PBYTEArray coded;
  Encode(data, length, coded);
  return PBase64::Encode(coded);
}


// The output is always longer than the input, by 1 byte up to a whole block. With 8-byte blocks, 8
// bytes become 16, and empty or null input still gives one block.
void PCypher::Encode(const void* dataPtr, PINDEX length, PBYTEArray& coded)
{
  coded.clear();
  if (!CYPHER_ASSERT(blockSize > 0 && blockSize % 8 == 0, "Cypher block size must be a multiple of 8"))
    return;
  if (dataPtr == nullptr)
    length = 0;

  Initialise(true);

  const BYTE* in = static_cast<const BYTE*>(dataPtr);
  const PINDEX fullBlocks = length / blockSize;
  coded.resize(blockSize * (fullBlocks + 1));
  BYTE* out = coded.data();

  for (PINDEX i = 0; i < fullBlocks; ++i) {
    EncodeBlock(in, out);
    in += blockSize;
    out += blockSize;
  }

  // Final block: the remaining bytes, random filler, the remainder count.
  PBYTEArray extra(blockSize);
  const PINDEX remainder = length % blockSize;
  if (remainder > 0)
    std::memcpy(extra.data(), in, remainder);
  const PTime now;
  PRandomGenerator rand(DWORD(uint64_t(now.GetTimeInSeconds()) * 1000000 + uint64_t(now.GetMicrosecond())));
  for (PINDEX i = remainder; i < blockSize - 1; ++i)
    extra[i] = BYTE(rand.Generate());
  // Decode reads this byte to learn how much of the last block is data. It is written even when
  // the remainder is 0, so the ending is never ambiguous.
  extra[blockSize - 1] = BYTE(remainder);
  EncodeBlock(extra.data(), out);
  SecureZero(extra.data(), extra.size());
}


bool PCypher::Decode(const PString& cypherText, PString& clearText)
{
  // The result is cleared first, so on failure the caller gets an empty string rather than old
  // text.
  clearText.MakeEmpty();
  PBYTEArray clear;
  if (!Decode(cypherText, clear))
    return false;
  clearText = PString(reinterpret_cast<const char*>(clear.data()), clear.size());
  // Wipes the working copy of the clear text; the caller's string keeps its own.
  SecureZero(clear.data(), clear.size());
  return true;
}


bool PCypher::Decode(const PString& cypherText, PBYTEArray& clear)
{
  clear.clear();
  PBYTEArray coded;
  if (!PBase64::Decode(cypherText, coded))
    return false;
  return Decode(coded, clear);
}


bool PCypher::Decode(const PBYTEArray& coded, PBYTEArray& clear)
{
  clear.clear();
  if (!CYPHER_ASSERT(blockSize > 0 && blockSize % 8 == 0, "Cypher block size must be a multiple of 8"))
    return false;

  const PINDEX length = coded.size();
  // Encode produces whole blocks and at least one, so any other length is refused before
  // deciphering.
  if (length == 0 || length % blockSize != 0)
    return false;

  Initialise(false);

  clear.resize(length);
  for (PINDEX offset = 0; offset < length; offset += blockSize)
    DecodeBlock(&coded[offset], &clear[offset]);

  const PINDEX remainder = clear[length - 1];
  // Encode stores a remainder below the block size, so a larger one means a wrong key or damaged
  // data. The deciphered bytes are wiped before they are dropped.
  if (remainder >= blockSize) {
    SecureZero(clear.data(), clear.size());
    clear.clear();
    return false;
  }

  // Removes filler and count: 16 bytes with 8-byte blocks and a last byte of 3 leave 16 - 8 + 3 =
  // 11.
  clear.resize(length - blockSize + remainder);
  return true;
}


///////////////////////////////////////////////////////////////////////////////
// PTEACypher

PTEACypher::PTEACypher(const Key& keyData, int mode)
  : PCypher(keyData.data(), keyData.size(), BlockSize, mode)
{
}


PTEACypher::PTEACypher(const BYTE* keyData, int mode)
  : PCypher(BlockSize, mode)
{
  if (CYPHER_ASSERT(keyData != nullptr, "TEA cypher needs a key"))
    key = PBYTEArray(keyData, KeySize);
  else
    key.resize(KeySize);
}


PTEACypher::PTEACypher(const PBYTEArray& keyData, int mode)
  : PCypher(keyData.data(), keyData.size(), BlockSize, mode)
{
  CYPHER_ASSERT(keyData.size() == KeySize, "TEA cypher key must be 16 bytes");
  // Initialise reads key bytes 0 to 15 without checking, so the length is forced even if the
  // assertion failed and execution went on.
  key.resize(KeySize);
}


void PTEACypher::Initialise(bool)
{
  // The key is read low byte first, while the blocks are read high byte first. Changing either
  // order would make data already enciphered unreadable.
  k0 = GetLittleEndian(&key[0]);
  k1 = GetLittleEndian(&key[4]);
  k2 = GetLittleEndian(&key[8]);
  k3 = GetLittleEndian(&key[12]);
}


static const DWORD TEADelta = 0x9E3779B9;  // (sqrt(5) - 1) * 2^31
// Taken modulo 2^32: the value that sum reaches after the 32 rounds of EncodeBlock, where decoding
// has to begin.
static const DWORD TEADecodeSum = 0xC6EF3720;  // TEADelta * 32


void PTEACypher::EncodeBlock(const void* inPtr, void* outPtr)
{
  const BYTE* in = static_cast<const BYTE*>(inPtr);
  DWORD y = GetBigEndian(in);
  DWORD z = GetBigEndian(in + 4);
  DWORD sum = 0;
  // Each round changes y from z, then z from the new y. Both words are loaded before anything is
  // stored, so input and output may be the same buffer.
  for (int count = 32; count > 0; --count) {
    sum += TEADelta;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  BYTE* out = static_cast<BYTE*>(outPtr);
  PutBigEndian(out, y);
  PutBigEndian(out + 4, z);
}


void PTEACypher::DecodeBlock(const void* inPtr, void* outPtr)
{
  const BYTE* in = static_cast<const BYTE*>(inPtr);
  DWORD y = GetBigEndian(in);
  DWORD z = GetBigEndian(in + 4);
  DWORD sum = TEADecodeSum;
  for (int count = 32; count > 0; --count) {
    // Undoes a round in reverse order: z first, because it was computed from the final y, then y,
    // and only then the step of sum.
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= TEADelta;
  }
  BYTE* out = static_cast<BYTE*>(outPtr);
  PutBigEndian(out, y);
  PutBigEndian(out + 4, z);
}


///////////////////////////////////////////////////////////////////////////////
// PRandomGenerator

PRandomGenerator::PRandomGenerator()
{
  SetSeed(DWORD(std::time(nullptr)) + DWORD(std::clock()));
}


PRandomGenerator::PRandomGenerator(DWORD seed)
{
  SetSeed(seed);
}


// The same seed gives the same sequence. Adding the index, with wraparound, makes the seed words
// differ from each other.
void PRandomGenerator::SetSeed(DWORD seed)
{
  for (PINDEX i = 0; i < RandSize; ++i)
    randrsl[i] = seed + DWORD(i);
  Initialise();
}


void PRandomGenerator::SetSeed(const DWORD* words, PINDEX count)
{
  // Missing words count as zero and those beyond RandSize are ignored; a null pointer gives all
  // zeros.
  for (PINDEX i = 0; i < RandSize; ++i)
    randrsl[i] = words != nullptr && i < count ? words[i] : 0;
  Initialise();
}


namespace {

// Each line alters one word and feeds two others, and later lines use the results of earlier ones,
// so the order is part of the algorithm.
inline void IsaacMix(DWORD& a, DWORD& b, DWORD& c, DWORD& d, DWORD& e, DWORD& f, DWORD& g, DWORD& h)
{
  a ^= b << 11; d += a; b += c;
  b ^= c >> 2;  e += b; c += d;
  c ^= d << 8;  f += c; d += e;
  d ^= e >> 16; g += d; e += f;
  e ^= f << 10; h += e; f += g;
  f ^= g >> 4;  a += f; g += h;
  g ^= h << 8;  b += g; h += a;
  h ^= a >> 9;  c += h; a += b;
}

} // namespace


void PRandomGenerator::Initialise()
{
  randa = randb = randc = 0;

  DWORD a, b, c, d, e, f, g, h;
  a = b = c = d = e = f = g = h = 0x9E3779B9;  // the golden ratio

  for (int i = 0; i < 4; ++i)
    IsaacMix(a, b, c, d, e, f, g, h);

  // Two passes so every seed word affects every memory word.
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass reads the seed, the second the memory the first has just filled, which
    // carries late seed words back to the early entries. Groups of eight require RandSize to be a
    // multiple of 8.
    const DWORD* src = pass == 0 ? randrsl : randmem;
    for (PINDEX i = 0; i < RandSize; i += 8) {
      a += src[i];     b += src[i + 1]; c += src[i + 2]; d += src[i + 3];
      e += src[i + 4]; f += src[i + 5]; g += src[i + 6]; h += src[i + 7];
      IsaacMix(a, b, c, d, e, f, g, h);
      randmem[i] = a;     randmem[i + 1] = b; randmem[i + 2] = c; randmem[i + 3] = d;
      randmem[i + 4] = e; randmem[i + 5] = f; randmem[i + 6] = g; randmem[i + 7] = h;
    }
  }

  // Replaces the seed words in randrsl with the first batch of results, so Generate does not hand
  // out the seed.
  Isaac();
  randcnt = RandSize;
}


void PRandomGenerator::Isaac()
{
  DWORD a = randa;
  // The counter changes with every batch and enters b, so batches differ in their starting point.
  DWORD b = randb + ++randc;

  for (PINDEX i = 0; i < RandSize; ++i) {
    const DWORD x = randmem[i];
    switch (i & 3) {
      case 0: a ^= a << 13; break;
      case 1: a ^= a >> 6; break;
      case 2: a ^= a << 2; break;
      case 3: a ^= a >> 16; break;
    }
    // The entry half the table away is mixed in, wrapping at the end. Entries are updated in
    // place, so later steps read some values already renewed in this batch.
    a += randmem[(i + RandSize / 2) % RandSize];
    const DWORD y = randmem[(x >> 2) % RandSize] + a + b;
    randmem[i] = y;
    b = randmem[(y >> 10) % RandSize] + x;
    randrsl[i] = b;
  }

  randa = a;
  randb = b;
}


DWORD PRandomGenerator::Generate()
{
  // Results are handed out from the last index down to 0; an empty batch is refilled first, so the
  // index stays in range.
  if (randcnt == 0) {
    Isaac();
    randcnt = RandSize;
  }
  return randrsl[--randcnt];
}
