/*
 * Reads a text file of named packets into records, one per line, whose values stay text until a
 * caller asks for them as text, number or bytes.
 */
#ifndef DAX_IAP_TEST_PACKET_VECTORS_H
#define DAX_IAP_TEST_PACKET_VECTORS_H

// Reader of the packet vector file that the C++ codecs and the fake Apple
// device's codecs both pass (vectors/iap_packets.txt, format in its head).

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace dax_iap_test {

struct PacketVector {
  std::string codec;  ///< "iap1" or "iap2"
  std::string name;
  std::map<std::string, std::string> fields;

  bool Has(const std::string& key) const { return fields.count(key) != 0; }
  const std::string& Text(const std::string& key) const { return fields.at(key); }
  // Base 0 lets the file write sixteen as 16 or 0x10; a missing key or a text that is no number
  // throws.
  long long Number(const std::string& key) const { return std::stoll(fields.at(key), nullptr, 0); }
  std::vector<uint8_t> Bytes(const std::string& key) const {
    std::vector<uint8_t> out;
    const std::string& hex = fields.at(key);
    // A lone dash is the written form of no bytes.
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
};

inline std::vector<PacketVector> ReadPacketVectors(const std::string& path) {
  std::vector<PacketVector> vectors;
  // A file that cannot be opened gives an empty list, not an error.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    PacketVector v;
    words >> v.codec >> v.name;
    std::string word;
    while (words >> word) {
      size_t eq = word.find('=');
      // Splits at the first equals sign, so a=b=c keeps b=c as the value; a repeated key keeps its
      // last value.
      if (eq != std::string::npos) v.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    vectors.push_back(v);
  }
  return vectors;
}

}  // namespace dax_iap_test

#endif  // DAX_IAP_TEST_PACKET_VECTORS_H
