#pragma once
// The reader's security chip, for tests: it takes whole chip messages,
// checks their framing, computes with OpenSSL what the chip computes (SM3,
// SM4, SM2) and answers with a whole chip message, faults on request.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace sim {

struct ChipRequest {
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

class ChipModel {
 public:
  ChipModel();
  ~ChipModel();

  std::string version = "Z32 SEC V3.10";
  std::map<uint8_t, std::vector<uint8_t>> keys;  // SM4 keys by slot
  std::map<uint8_t, std::vector<uint8_t>> certificates;
  std::vector<uint8_t> downData;  // data of the last 0xF3

  // --- faults, each for the next answer ---
  bool badStx = false, badEtx = false, badXor = false;
  uint8_t status = 0;             // non-zero: the next answer carries it
  int randomDelta = 0;            // random bytes answered beyond those asked for
  bool certLengthOff = false;     // the exported certificate's length field is one too many
  bool dataWhereNone = false;     // an answer that should be empty carries a byte
  bool wrongCheck = false;        // key check bytes with one bit changed
  size_t answerPad = 0;           // this many extra data bytes (answers larger than asked)

  std::vector<ChipRequest> log;
  std::vector<std::string> violations;

  // Whether the host reads this command's answer in one reply (patterns A, C, D).
  static bool SingleReply(uint8_t command);
  // Answers one request message.
  std::vector<uint8_t> handle(const std::vector<uint8_t>& message);

  static std::vector<uint8_t> Sm3(const std::vector<uint8_t>& data);
  static std::vector<uint8_t> Sm4(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data, bool encrypt);

 private:
  std::vector<uint8_t> answer(uint8_t status, std::vector<uint8_t> data);
  std::map<uint8_t, EVP_PKEY*> sm2_;
};

}  // namespace sim
