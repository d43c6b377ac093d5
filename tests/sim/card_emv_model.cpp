// The bank card of the simulated reader: a short-APDU parser and the card's
// EMV objects, and bank cards made of generated data.
#include <string>

#include "card_reader_model.h"

namespace sim {

namespace {

const std::vector<uint8_t> kWrongLength = {0x67, 0x00};
const std::vector<uint8_t> kNotAllowed = {0x69, 0x85};
const std::vector<uint8_t> kOkSw = {0x90, 0x00};

std::vector<uint8_t> Ascii(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> With(std::vector<uint8_t> v, const std::vector<uint8_t>& sw) {
  v.insert(v.end(), sw.begin(), sw.end());
  return v;
}

}  // namespace

// Writes the tag in one or two bytes, the length, then the value. A length above 7F gets the
// prefix 81 and still has one byte, so a value may have at most 255 bytes. Tag 9F38 with 24 bytes
// starts 9F 38 18; 200 bytes are announced as 81 C8.
std::vector<uint8_t> Tlv(uint16_t tag, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out;
  if (tag > 0xFF) out.push_back(static_cast<uint8_t>(tag >> 8));
  out.push_back(static_cast<uint8_t>(tag));
  if (value.size() > 0x7F) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Goes from the right, doubles every second digit, takes 9 off results above 9, and appends what
// lifts the sum to a multiple of ten. For "18" the 8 counts 7 and the 1 counts 1; the sum 8 gives
// the check digit 2.
std::string LuhnComplete(const std::string& digits) {
  int sum = 0;
  bool dbl = true;  // the digit left of the check digit is doubled
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, dbl = !dbl) {
    int d = *it - '0';
    if (dbl) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  // The outer remainder turns 10 into 0 when the sum is already a multiple of ten.
  return digits + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Two characters make one byte, read as hexadecimal, so the separator D in track data passes like
// a digit. "123" becomes 12 3F.
std::vector<uint8_t> Bcd(const std::string& digits) {
  std::string s = digits.size() % 2 ? digits + "F" : digits;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Answers one APDU from the card's tables and keeps emvApp_ and emvStarted_ between calls: select,
// processing options, then records. A malformed command is noted as a violation; a well-formed one
// out of order only gets the card's refusal.
std::vector<uint8_t> CardReaderModel::emvAnswer(const EmvCard& card, const std::vector<uint8_t>& apdu) {
  // Looked up before the shape checks, so a test can script the answer to a malformed command too;
  // the selection state stays as it is.
  auto fixed = card.answers.find(apdu);
  if (fixed != card.answers.end()) return fixed->second;
  if (apdu.size() < 5) {
    violation("APDU of " + std::to_string(apdu.size()) + " bytes");
    return kWrongLength;
  }
  std::vector<uint8_t> body;
  // Five bytes are a header and Le. Anything longer must be header, Lc, data and Le: 80 A8 00 00
  // 02 83 00 00 has Lc 2 and 8 bytes.
  if (apdu.size() > 5) {
    size_t lc = apdu[4];
    if (lc == 0 || apdu.size() != 6 + lc) {
      violation("APDU whose Lc does not match its data, or without Le: " + Hex(apdu));
      return kWrongLength;
    }
    body.assign(apdu.begin() + 5, apdu.end() - 1);
  }
  if (apdu.back() != 0x00) {
    violation("APDU without Le 00: " + Hex(apdu));
    return kWrongLength;
  }
  uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
  if (cla == 0x00 && ins == 0xA4) {
    if (p1 != 0x04 || p2 != 0x00) return {0x6A, 0x86};
    auto f = card.files.find(body);
    if (f == card.files.end()) return {0x6A, 0x82};
    // Only names with a PDOL length become the application. The payment directory has none, so
    // selecting it keeps emvApp_, but each successful select closes the records until processing
    // options are given again.
    if (card.pdolLength.count(body)) emvApp_ = body;
    emvStarted_ = false;
    return With(f->second, kOkSw);
  }
  if (cla == 0x80 && ins == 0xA8) {
    if (emvApp_.empty()) return kNotAllowed;
    size_t want = card.pdolLength.at(emvApp_);
    // The data must be 83, the length and exactly that many bytes: 83 21 and 33 bytes for the
    // debit card, 83 00 without a PDOL. Comparing the size first keeps body[0] from being read in
    // an empty body.
    if (body.size() != 2 + want || body[0] != 0x83 || body[1] != want) return kWrongLength;
    emvStarted_ = true;
    return With(card.gpo, kOkSw);
  }
  if (cla == 0x00 && ins == 0xB2) {
    // P2 holds the SFI in its upper five bits and 4 in the lower three: P2 14 with P1 01 reads
    // record 1 of SFI 2.
    if ((p2 & 7) != 4) return {0x6A, 0x86};
    if (!emvStarted_) return kNotAllowed;
    auto r = card.records.find({p2 >> 3, p1});
    if (r == card.records.end()) return {0x6A, 0x83};
    return With(r->second, kOkSw);
  }
  if (cla == 0x80 && ins == 0xCA) {
    auto d = card.data.find(static_cast<uint16_t>(p1 << 8 | p2));
    if (d == card.data.end()) return {0x6A, 0x88};
    return With(d->second, kOkSw);
  }
  return {0x6D, 0x00};
}

namespace {

std::vector<uint8_t> Ppse(const std::vector<std::vector<uint8_t>>& apps) {
  std::vector<uint8_t> templates;
  for (const auto& aid : apps) {
    auto t = Tlv(0x61, Cat({Tlv(0x4F, aid), Tlv(0x87, {0x01})}));
    templates.insert(templates.end(), t.begin(), t.end());
  }
  return Tlv(0x6F, Cat({Tlv(0x84, Ascii("2PAY.SYS.DDF01")), Tlv(0xA5, Tlv(0xBF0C, templates))}));
}

ContactlessCard EmvBase() {
  ContactlessCard c = TypeACard();
  c.findAnswer = {0x08, 0x5E, 0x11, 0x7A, 0x04, 0x00, 0x20};
  c.apdus.clear();
  c.emv.emplace();
  return c;
}

}  // namespace

ContactlessCard EmvDebitCard() {
  ContactlessCard c = EmvBase();
  EmvCard& e = *c.emv;
  const std::string pan = LuhnComplete("000012345678901234");
  // The usual contactless PDOL: 9F66 04 9F02 06 9F03 06 9F1A 02 95 05 5F2A 02 9A 03 9C 01 9F37 04.
  const std::vector<uint8_t> pdol = {0x9F, 0x66, 0x04, 0x9F, 0x02, 0x06, 0x9F, 0x03, 0x06, 0x9F, 0x1A, 0x02,
                                     0x95, 0x05, 0x5F, 0x2A, 0x02, 0x9A, 0x03, 0x9C, 0x01, 0x9F, 0x37, 0x04};
  e.files[Ascii("2PAY.SYS.DDF01")] = Ppse({kPbocDebitAid});
  e.files[kPbocDebitAid] =
      Tlv(0x6F, Cat({Tlv(0x84, kPbocDebitAid),
                     Tlv(0xA5, Cat({Tlv(0x50, Ascii("PBOC DEBIT")), Tlv(0x87, {0x01}), Tlv(0x9F38, pdol),
                                    Tlv(0x5F2D, Ascii("zh")), Tlv(0xBF0C, Tlv(0x9F4D, {0x0B, 0x0A}))}))}));
  // The sum of the lengths in pdol, 4+6+6+2+5+2+3+1+4. emvAnswer() checks against this number and
  // does not read the PDOL, so both must change together.
  e.pdolLength[kPbocDebitAid] = 33;
  // AIP 7C00; SFI 1 record 1, SFI 2 records 1 and 2.
  e.gpo = Tlv(0x80, {0x7C, 0x00, 0x08, 0x01, 0x01, 0x00, 0x10, 0x01, 0x02, 0x00});
  e.records[{1, 1}] = Tlv(0x70, Cat({Tlv(0x57, Bcd(pan + "D30122200000000000")), Tlv(0x5F20, Ascii("TEST/CARDHOLDER")),
                                     Tlv(0x9F1F, Ascii("000000"))}));
  e.records[{2, 1}] = Tlv(
      0x70,
      Cat({Tlv(0x5A, Bcd(pan)), Tlv(0x5F24, {0x30, 0x12, 0x31}), Tlv(0x5F34, {0x01}),
           Tlv(0x8C, {0x9F, 0x02, 0x06, 0x9F, 0x03, 0x06, 0x9F, 0x1A, 0x02, 0x95, 0x05, 0x9F, 0x37, 0x04}),
           Tlv(0x8D, {0x8A, 0x02, 0x9F, 0x37, 0x04}), Tlv(0x9F62, {0x00}), Tlv(0x9F61, Ascii("990000198001010010"))}));
  e.records[{2, 2}] =
      Tlv(0x70,
          Cat({Tlv(0x9F77, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00}), Tlv(0x9F78, {0x00, 0x00, 0x00, 0x05, 0x00, 0x00})}));
  e.data[0x9F79] = Tlv(0x9F79, {0x00, 0x00, 0x00, 0x01, 0x23, 0x45});
  return c;
}

ContactlessCard EmvCreditCard() {
  ContactlessCard c = EmvBase();
  EmvCard& e = *c.emv;
  const std::string pan = LuhnComplete("000098765432101");
  // Listed first but without an entry in files, so its select ends in 6A 82 and the host has to go
  // on to the second application.
  const std::vector<uint8_t> refused = {0xA0, 0x00, 0x00, 0x03, 0x33, 0x01, 0x01, 0x03};
  e.files[Ascii("2PAY.SYS.DDF01")] = Ppse({refused, kPbocCreditAid});
  e.files[kPbocCreditAid] =
      Tlv(0x6F, Cat({Tlv(0x84, kPbocCreditAid), Tlv(0xA5, Cat({Tlv(0x50, Ascii("PBOC CREDIT")), Tlv(0x87, {0x01}),
                                                               Tlv(0xBF0C, Tlv(0x9F4D, {0x0B, 0x0A}))}))}));
  e.pdolLength[kPbocCreditAid] = 0;
  // AIP 1C00; SFI 1 records 1 to 3 (3 missing), SFI 2 record 1.
  e.gpo = Tlv(0x80, {0x1C, 0x00, 0x08, 0x01, 0x03, 0x00, 0x10, 0x01, 0x01, 0x00});
  e.records[{1, 1}] = Tlv(0x70, Tlv(0x57, Bcd(pan + "D09122010000000000")));
  e.records[{1, 2}] = Tlv(0x70, Tlv(0x5F20, Ascii("CREDIT/TEST")));
  e.records[{2, 1}] = Tlv(0x70, Cat({Tlv(0x5A, Bcd(pan)), Tlv(0x5F24, {0x09, 0x12, 0x31}), Tlv(0x5F34, {0x00})}));
  return c;
}

// Only the processing options differ from the credit card. They name just SFI 1 record 1, so the
// card number is found in tag 57 and the 5A in SFI 2 is not pointed to.
ContactlessCard EmvFormat2Card() {
  ContactlessCard c = EmvCreditCard();
  EmvCard& e = *c.emv;
  e.gpo = Tlv(0x77, Cat({Tlv(0x82, {0x39, 0x00}), Tlv(0x94, {0x08, 0x01, 0x01, 0x00})}));
  return c;
}

}  // namespace sim
