// Base64, MD5, the TEA text cipher and the ISAAC random generator.
#pragma once

#include <kalcore/kalcore.h>

#include <array>

// Base64 (RFC 2045 alphabet, "=" padding), encoded and decoded in pieces.
class PBase64 : public PObject
{
  PCLASSINFO(PBase64, PObject)

public:
  PBase64();

  void StartEncoding(bool useCRLFs = true);
  void ProcessEncoding(const void* data, PINDEX length);
  void ProcessEncoding(const PString& str);
  void ProcessEncoding(const PBYTEArray& data);
  PString CompleteEncoding();

  static PString Encode(const void* data, PINDEX length);
  static PString Encode(const PBYTEArray& data);
  static PString Encode(const PString& str);

  void StartDecoding();
  // True when "=" padding ended the data; false when more text is expected.
  bool ProcessDecoding(const PString& str);
  bool ProcessDecoding(const char* text, PINDEX length);
  PBYTEArray GetDecodedData();
  bool IsDecodeOK() const { return perfectDecode; }

  static PString Decode(const PString& str);
  static bool Decode(const PString& str, PBYTEArray& data);

private:
  void OutputBase64(const BYTE* triple);

  PString encodedString;
  PINDEX encodeLength;
  BYTE saveTriple[3];
  PINDEX saveCount;
  PINDEX nextLine;
  bool useCRLFs;

  bool perfectDecode;
  PINDEX quadPosition;
  PBYTEArray decodedData;
  PINDEX decodeSize;
  BYTE quadValues[4];
};


// The MD5 message digest (RFC 1321).
class PMessageDigest5 : public PObject
{
  PCLASSINFO(PMessageDigest5, PObject)

public:
  // The digest as four 32-bit words; value[i] holds digest bytes 4i..4i+3
  // little-endian, so on a little-endian host the memory is the digest itself.
  struct Code {
    DWORD value[4];
  };

  PMessageDigest5();

  void Start();
  void Process(const PString& str);
  void Process(const void* data, PINDEX length);

  // The 16 bytes as Base64 (24 characters ending "==").
  PString Complete();
  void Complete(Code& result);
  void Complete(PBYTEArray& digest);

  static PString Encode(const PString& str);

private:
  void Transform(const BYTE* block);
  void Finish(BYTE digest[16]);

  BYTE buffer[64];
  DWORD state[4];
  uint64_t count;  // bits processed
};


// Block cipher framework: every block is enciphered independently, and a
// final block carrying the count of its real bytes is always appended.
class PCypher : public PObject
{
  PCLASSINFO(PCypher, PObject)

public:
  // Only electronic codebook processing exists; the mode is kept as given.
  enum BlockChainMode { ElectronicCodebook };

  PString Encode(const PString& str);
  PString Encode(const PBYTEArray& clear);
  PString Encode(const void* data, PINDEX length);
  void Encode(const void* data, PINDEX length, PBYTEArray& coded);

  bool Decode(const PString& cypherText, PString& clearText);
  bool Decode(const PString& cypherText, PBYTEArray& clear);
  bool Decode(const PBYTEArray& coded, PBYTEArray& clear);

  PINDEX GetBlockSize() const { return blockSize; }
  int GetChainMode() const { return chainMode; }

protected:
  PCypher(PINDEX blockSize, int chainMode);
  PCypher(const void* keyData, PINDEX keyLength, PINDEX blockSize, int chainMode);

  virtual void Initialise(bool encoding) = 0;
  virtual void EncodeBlock(const void* in, void* out) = 0;
  virtual void DecodeBlock(const void* in, void* out) = 0;

  PBYTEArray key;
  PINDEX blockSize;
  int chainMode;
};


// The Tiny Encryption Algorithm: 64-bit blocks, 128-bit key, 32 cycles.
class PTEACypher : public PCypher
{
  PCLASSINFO(PTEACypher, PCypher)

public:
  enum { BlockSize = 8, KeySize = 16 };
  using Key = std::array<BYTE, KeySize>;

  explicit PTEACypher(const Key& keyData, int chainMode = ElectronicCodebook);
  explicit PTEACypher(const BYTE* keyData /* 16 bytes */, int chainMode = ElectronicCodebook);
  // A key of another length is an assertion; it is cut or zero-filled to 16.
  explicit PTEACypher(const PBYTEArray& keyData, int chainMode = ElectronicCodebook);

protected:
  void Initialise(bool encoding) override;
  void EncodeBlock(const void* in, void* out) override;
  void DecodeBlock(const void* in, void* out) override;

private:
  DWORD k0 = 0, k1 = 0, k2 = 0, k3 = 0;
};


// The ISAAC pseudo-random generator (256-word state).
class PRandomGenerator : public PObject
{
  PCLASSINFO(PRandomGenerator, PObject)

public:
  enum { RandSize = 256 };

  // Seeded with the calendar time in seconds plus the processor clock.
  PRandomGenerator();
  explicit PRandomGenerator(DWORD seed);

  // Result array := seed + i, then the ISAAC initialisation.
  void SetSeed(DWORD seed);
  // Result array := the given words (zero beyond them), then the initialisation.
  void SetSeed(const DWORD* words, PINDEX count);

  DWORD Generate();

private:
  void Initialise();
  void Isaac();

  DWORD randrsl[RandSize];
  DWORD randmem[RandSize];
  DWORD randa, randb, randc;
  PINDEX randcnt;
};
