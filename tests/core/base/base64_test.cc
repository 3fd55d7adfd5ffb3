// Base64 as transfer chunks carry it: the same text as OpenSSL writes for every length and every byte,
// and a strict reading that refuses any character, padding or leftover bit out of place.
#include "core/base/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "core/base/errors.h"

namespace Velarn::Core {
namespace {

std::string OpenSslBase64(const std::vector<std::uint8_t>& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

TEST(Base64Test, WritesWhatOpenSslWritesAndReadsItBack) {
  std::mt19937 random(5);
  for (std::size_t size = 0; size <= 300; ++size) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const auto text = Base64Encode(bytes);
    ASSERT_EQ(text, OpenSslBase64(bytes)) << size;
    ASSERT_EQ(Base64Decode(text), bytes) << size;
  }
  std::vector<std::uint8_t> every(768);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  EXPECT_EQ(Base64Decode(Base64Encode(every)), every);
  EXPECT_EQ(Base64Encode(std::vector<std::uint8_t>{0xFF, 0xFE}), "//4=");
}

TEST(Base64Test, RefusesAnythingOutOfPlace) {
  for (const char* bad : {"A", "AB=", "A===", "=AAA", "AB=A", "QUJD\n", "QU JD", "QUJ=", "QR==", "QUJD-_==",
                          "QQ==QQ==", "====", "A=B=", "QUJDQUJD=QJD"}) {
    EXPECT_THROW(Base64Decode(bad), InvalidDataError) << bad;
  }
  // Every byte that is not in the alphabet, at every place of a text of several quads.
  const std::string good = "QUJDREVGR0hJSktM";
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int c = 0; c < 256; ++c) {
    if (alphabet.find(static_cast<char>(c)) != std::string::npos) continue;
    for (std::size_t at = 0; at < good.size(); ++at) {
      std::string text = good;
      text[at] = static_cast<char>(c);
      EXPECT_THROW(Base64Decode(text), InvalidDataError) << c << " at " << at;
    }
  }
}

}  // namespace
}  // namespace Velarn::Core
