/*
 * Checks the crypto helpers: AES-256-CBC with PKCS#7 padding, random bytes, Base64 encoding and
 * random alphanumeric texts. The AES tests share a fixed key, IV and plaintext pattern, so each
 * run encrypts the same data, and they cover a published answer, round trips, short buffers,
 * altered padding and bad arguments. Many buffers are larger than the capacity passed to the call
 * and are filled with a known byte, which exposes writes beyond the limit. The status calls return
 * 0 for success, whereas the Base64 encoder returns a length and hands out memory that must be
 * freed.
 */
#include "yom_commonlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Filler for output buffers; a byte that no longer holds it has been written.
const unsigned char kGuard = 0xA5;

// Takes two hex digits per byte, so "603d" gives 0x60 and 0x3d. The loop needs a full pair, and an
// odd last digit is dropped.
std::vector<unsigned char> Bytes(const std::string &hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Fixed key material with thin wrappers that fill in algorithm 0 and the lengths 32 and 16. The
// members are open so that a test can alter one key or IV byte.
struct Aes {
    std::vector<unsigned char> key = std::vector<unsigned char>(32);
    std::vector<unsigned char> iv = std::vector<unsigned char>(16);
    Aes()
    {
        for (size_t i = 0; i < key.size(); ++i) {
            // Gives 1, 8, 15 and so on up to 218, so the key bytes all differ and none is cut by
            // the cast.
            key[i] = static_cast<unsigned char>(i * 7 + 1);
        }
        for (size_t i = 0; i < iv.size(); ++i) {
            iv[i] = static_cast<unsigned char>(0xF0 - i);
        }
    }
    // The capacity is passed separately from the real buffer size, which lets a test claim less
    // room than it allocated.
    uint32_t Encrypt(const std::vector<unsigned char> &in, unsigned char *out, uint32_t *outLen, uint32_t cap) const
    {
        return YOM_CPYPT_Encrypt(0, key.data(), 32, iv.data(), 16, in.data(), static_cast<uint32_t>(in.size()), out,
                                 outLen, cap);
    }
    uint32_t Decrypt(const unsigned char *in, uint32_t inLen, unsigned char *out, uint32_t *outLen, uint32_t cap,
                     const unsigned char *useIv = nullptr) const
    {
        // Without an IV from the caller, the one used for encrypting applies.
        return YOM_CPYPT_Decrypt(0, key.data(), 32, useIv != nullptr ? useIv : iv.data(), 16, in, inLen, out, outLen,
                                 cap);
    }
};

std::vector<unsigned char> Plain(size_t n)
{
    std::vector<unsigned char> p(n);
    for (size_t i = 0; i < n; ++i) {
        // Starts 5, 36, 67 and repeats only after 256 bytes, so swapped or repeated cipher blocks
        // would be noticed.
        p[i] = static_cast<unsigned char>(i * 31 + 5);
    }
    return p;
}

TEST(PlatformCommonCrypto, BlockSizeOfAlgorithmZeroIs16)
{
    EXPECT_EQ(16u, YOM_CRYPT_GetblockSize(0));
}

TEST(PlatformCommonCrypto, MatchesAes256CbcKnownAnswer)
{
    /* NIST SP 800-38A F.2.5, first block; PKCS#7 adds one padding block. */
    std::vector<unsigned char> key = Bytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    std::vector<unsigned char> iv = Bytes("000102030405060708090a0b0c0d0e0f");
    std::vector<unsigned char> plain = Bytes("6bc1bee22e409f96e93d7e117393172a");
    std::vector<unsigned char> expected = Bytes("f58c4c04d6e5f1ba779eabfb5f7bfbd6");
    unsigned char out[32];
    uint32_t outLen = 0;
    ASSERT_EQ(0u, YOM_CPYPT_Encrypt(0, key.data(), 32, iv.data(), 16, plain.data(), 16, out, &outLen, sizeof(out)));
    ASSERT_EQ(32u, outLen);
    // Only the first block has a published answer; the second is the encrypted padding.
    EXPECT_EQ(0, std::memcmp(out, expected.data(), 16));
}

class PlatformCommonAesSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(PlatformCommonAesSizes, RoundTripWithPaddedLength)
{
    const size_t n = GetParam();
    // Padding adds between 1 and 16 bytes, so a whole block gains another: 0 gives 16, 15 gives
    // 16, 16 gives 32 and 300 gives 304.
    const uint32_t need = static_cast<uint32_t>((n / 16 + 1) * 16);
    Aes aes;
    std::vector<unsigned char> plain = Plain(n);

    std::vector<unsigned char> cipher(need + 32, kGuard);
    uint32_t cipherLen = 0;
    // The call is told exactly the needed size, while the 32 bytes behind it stay as guard.
    ASSERT_EQ(0u, aes.Encrypt(plain, cipher.data(), &cipherLen, need));
    EXPECT_EQ(need, cipherLen);
    for (size_t i = need; i < cipher.size(); ++i) {
        ASSERT_EQ(kGuard, cipher[i]) << "written past the capacity at " << i;
    }

    std::vector<unsigned char> back(need + 32, kGuard);
    // Starts at a value no case can produce, so the empty plaintext also proves that the length is
    // written.
    uint32_t backLen = 12345;
    // Room for the plaintext alone is enough. The padded last block must therefore not be written
    // to the output whole: for n = 17 it would end at byte 32.
    ASSERT_EQ(0u, aes.Decrypt(cipher.data(), cipherLen, back.data(), &backLen, static_cast<uint32_t>(n)));
    ASSERT_EQ(n, backLen);
    // The empty case skips memcmp because data() of an empty vector may be null.
    EXPECT_EQ(0, n == 0 ? 0 : std::memcmp(back.data(), plain.data(), n));
    for (size_t i = n; i < back.size(); ++i) {
        ASSERT_EQ(kGuard, back[i]) << "written past the capacity at " << i;
    }
}

TEST_P(PlatformCommonAesSizes, RefusesCapacityOneBlockShort)
{
    const size_t n = GetParam();
    const uint32_t need = static_cast<uint32_t>((n / 16 + 1) * 16);
    Aes aes;
    std::vector<unsigned char> plain = Plain(n);
    std::vector<unsigned char> cipher(need + 16, kGuard);
    uint32_t cipherLen = 777;
    // For lengths below 16 this capacity is 0. For 300 it is 288, where 18 blocks would fit, yet
    // the refusal has to come before anything is written.
    EXPECT_NE(0u, aes.Encrypt(plain, cipher.data(), &cipherLen, need - 16));
    for (unsigned char c : cipher) {
        ASSERT_EQ(kGuard, c);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PlatformCommonAesSizes, ::testing::Values(0, 1, 15, 16, 17, 255, 256, 300));

TEST(PlatformCommonCrypto, DecryptRefusesTooSmallOutput)
{
    Aes aes;
    // Zero is left out because n - 1 would wrap around.
    for (size_t n : {1, 15, 16, 17, 255, 256, 300}) {
        const uint32_t need = static_cast<uint32_t>((n / 16 + 1) * 16);
        std::vector<unsigned char> plain = Plain(n);
        std::vector<unsigned char> cipher(need);
        uint32_t cipherLen = 0;
        ASSERT_EQ(0u, aes.Encrypt(plain, cipher.data(), &cipherLen, need));

        std::vector<unsigned char> back(need + 16, kGuard);
        uint32_t backLen = 0;
        EXPECT_NE(0u, aes.Decrypt(cipher.data(), cipherLen, back.data(), &backLen, static_cast<uint32_t>(n - 1)))
            << n;
        // Only bytes from the given capacity on are checked; those before it may hold partial
        // output after the failure.
        for (size_t i = n - 1; i < back.size(); ++i) {
            ASSERT_EQ(kGuard, back[i]) << "written past the capacity at " << i << " for " << n;
        }
    }
}

TEST(PlatformCommonCrypto, WrongKeyFailsOrGivesOtherPlaintext)
{
    Aes aes;
    std::vector<unsigned char> plain = Plain(40);
    unsigned char cipher[48];
    uint32_t cipherLen = 0;
    ASSERT_EQ(0u, aes.Encrypt(plain, cipher, &cipherLen, sizeof(cipher)));

    Aes other;
    // A single flipped bit is enough to make a different key.
    other.key[5] ^= 0x01;
    unsigned char back[48];
    uint32_t backLen = 0;
    uint32_t rc = other.Decrypt(cipher, cipherLen, back, &backLen, sizeof(back));
    // A wrong key can end in valid-looking padding by chance, so success is accepted as long as
    // the plaintext differs. Comparing the length first keeps memcmp to the 40 bytes of the
    // original.
    if (rc == 0) {
        EXPECT_FALSE(backLen == plain.size() && std::memcmp(back, plain.data(), plain.size()) == 0);
    }
}

TEST(PlatformCommonCrypto, DecryptChecksPadding)
{
    /* One block of pure padding decrypts to sixteen 0x10 bytes; changing
     * the IV's last byte sets the decrypted last byte at will. */
    Aes aes;
    unsigned char cipher[16];
    uint32_t cipherLen = 0;
    ASSERT_EQ(0u, aes.Encrypt({}, cipher, &cipherLen, sizeof(cipher)));
    ASSERT_EQ(16u, cipherLen);

    struct Case {
        unsigned char lastByte;
        bool ok;
        uint32_t plainLen;
    };
    // 0x10 strips all sixteen bytes and 0x01 strips one, leaving 15. Zero and values above the
    // block size are not valid padding lengths.
    const Case cases[] = {{0x10, true, 0}, {0x01, true, 15}, {0x00, false, 0}, {0x11, false, 0}, {0xFF, false, 0}};
    for (const Case &c : cases) {
        std::vector<unsigned char> iv = aes.iv;
        // CBC XORs the decrypted block with the IV, so an IV change carries straight into the
        // plaintext. The byte was 0x10; for the 0x01 case it becomes 0x10 ^ 0x10 ^ 0x01 = 0x01.
        iv[15] = static_cast<unsigned char>(iv[15] ^ 0x10 ^ c.lastByte);
        unsigned char back[16];
        uint32_t backLen = 999;
        uint32_t rc = aes.Decrypt(cipher, cipherLen, back, &backLen, sizeof(back), iv.data());
        if (c.ok) {
            EXPECT_EQ(0u, rc) << "last byte " << int(c.lastByte);
            EXPECT_EQ(c.plainLen, backLen);
        } else {
            EXPECT_NE(0u, rc) << "last byte " << int(c.lastByte);
        }
    }
}

TEST(PlatformCommonCrypto, RefusesBadArguments)
{
    Aes aes;
    unsigned char in[32] = {0};
    unsigned char out[64];
    uint32_t outLen = 0;
    const unsigned char *k = aes.key.data();
    const unsigned char *v = aes.iv.data();
    // Each Encrypt call here departs from a valid one in a single argument, so a refusal can be
    // pinned on that argument.
    EXPECT_NE(0u, YOM_CPYPT_Encrypt(1, k, 32, v, 16, in, 16, out, &outLen, sizeof(out)));
    EXPECT_NE(0u, YOM_CPYPT_Encrypt(0, k, 16, v, 16, in, 16, out, &outLen, sizeof(out)));
    EXPECT_NE(0u, YOM_CPYPT_Encrypt(0, k, 32, v, 8, in, 16, out, &outLen, sizeof(out)));
    EXPECT_NE(0u, YOM_CPYPT_Encrypt(0, nullptr, 32, v, 16, in, 16, out, &outLen, sizeof(out)));
    EXPECT_NE(0u, YOM_CPYPT_Encrypt(0, k, 32, v, 16, in, 16, nullptr, &outLen, sizeof(out)));
    EXPECT_NE(0u, YOM_CPYPT_Encrypt(0, k, 32, v, 16, in, 16, out, nullptr, sizeof(out)));
    /* Ciphertext lengths that are not whole blocks, or none at all. */
    EXPECT_NE(0u, YOM_CPYPT_Decrypt(0, k, 32, v, 16, in, 0, out, &outLen, sizeof(out)));
    EXPECT_NE(0u, YOM_CPYPT_Decrypt(0, k, 32, v, 16, in, 15, out, &outLen, sizeof(out)));
    EXPECT_NE(0u, YOM_CPYPT_Decrypt(0, k, 32, v, 16, in, 17, out, &outLen, sizeof(out)));
    EXPECT_NE(0u, YOM_CPYPT_Decrypt(2, k, 32, v, 16, in, 16, out, &outLen, sizeof(out)));
}

TEST(PlatformCommonCrypto, RandomBytes)
{
    unsigned char a[32] = {0};
    unsigned char b[32] = {0};
    ASSERT_EQ(0u, YOM_CPYPT_RealRandom(a, sizeof(a)));
    ASSERT_EQ(0u, YOM_CPYPT_RealRandom(b, sizeof(b)));
    // Two equal draws of 32 random bytes are too unlikely to matter.
    EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
    EXPECT_NE(0u, YOM_CPYPT_RealRandom(nullptr, 8));
}

TEST(PlatformCommonBase64, Rfc4648Vectors)
{
    struct Case {
        const char *in;
        const char *out;
    };
    // The inputs cover each remainder modulo 3: one byte left over gives two padding signs, two
    // give one, and none gives no padding.
    const Case cases[] = {{"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const Case &c : cases) {
        char *text = nullptr;
        int len = QBX_BASE64Encode(reinterpret_cast<const unsigned char *>(c.in),
                                   static_cast<uint32_t>(std::strlen(c.in)), &text);
        ASSERT_NE(nullptr, text) << c.in;
        // The returned length leaves out the terminator.
        EXPECT_EQ(static_cast<int>(std::strlen(c.out)), len) << c.in;
        EXPECT_STREQ(c.out, text);
        // The encoder allocates the text, and the caller gives it back through the matching free
        // function.
        QBX_BASE64Free(text);
    }
}

TEST(PlatformCommonBase64, EmptyOrNullGivesNothing)
{
    // Pointing the variable at itself gives a non-null start, so a null afterwards shows that the
    // call reset it.
    char *text = reinterpret_cast<char *>(&text);
    EXPECT_EQ(0, QBX_BASE64Encode(reinterpret_cast<const unsigned char *>(""), 0, &text));
    EXPECT_EQ(nullptr, text);
    text = reinterpret_cast<char *>(&text);
    EXPECT_EQ(0, QBX_BASE64Encode(nullptr, 4, &text));
    EXPECT_EQ(nullptr, text);
}

TEST(PlatformCommonBase64, UsesStandardAlphabetForHighBytes)
{
    // The first three bytes split into the 6-bit values 62, 63, 62, 63, giving "+/+/". The last
    // two give 63, 63, 56 and one padding sign, "//4=". The URL variant would use other characters
    // for 62 and 63.
    const unsigned char data[] = {0xFB, 0xFF, 0xBF, 0xFF, 0xFE};
    char *text = nullptr;
    EXPECT_EQ(8, QBX_BASE64Encode(data, sizeof(data), &text));
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("+/+///4=", text);
    QBX_BASE64Free(text);
}

TEST(PlatformCommonSequence, LengthAndAlphabet)
{
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The size counts the terminator, so 1 yields an empty text and 31 yields 30 characters.
    for (uint32_t size : {1u, 2u, 9u, 31u, 200u}) {
        std::vector<char> buf(size + 8, 'X');
        ASSERT_EQ(0u, KWOS_Gen_Sequence(buf.data(), size)) << size;
        EXPECT_EQ(size - 1, std::strlen(buf.data())) << size;
        for (uint32_t i = 0; i + 1 < size; ++i) {
            EXPECT_NE(std::string::npos, alphabet.find(buf[i])) << "size " << size << " char " << buf[i];
        }
        for (size_t i = size; i < buf.size(); ++i) {
            ASSERT_EQ('X', buf[i]) << "written past the size " << size;
        }
    }
}

TEST(PlatformCommonSequence, FreshTextsAndBadArguments)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        char buf[31];
        ASSERT_EQ(0u, KWOS_Gen_Sequence(buf, sizeof(buf)));
        seen.insert(buf);
    }
    // A repeated text would collapse in the set and lower the count.
    EXPECT_EQ(20u, seen.size());
    char one[4];
    EXPECT_NE(0u, KWOS_Gen_Sequence(one, 0));
    EXPECT_NE(0u, KWOS_Gen_Sequence(nullptr, 9));
}

} // namespace
