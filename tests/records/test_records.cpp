// The exported records and the proxy / TLS secret functions, used as a
// caller uses them: the umbrella header and the shared library only.
#include <yom_httptrans.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "records_c.h"

namespace {

// Cipher block size in bytes, used to predict cipher lengths and to find single blocks when a test
// edits cipher text.
constexpr uint32_t kBlock = 16;

// Padding adds at least one byte, so the result is the next multiple of 16 strictly above len: 0
// and 15 give 16, 16 gives 32 and 255 gives 256.
uint32_t PaddedLen(size_t len)
{
    return static_cast<uint32_t>((len / kBlock + 1) * kBlock);
}

// True when needle occurs anywhere in the bytes of the record.
template <typename T>
bool RecordContains(const T &record, const std::string &needle)
{
    // Searches the raw object bytes, not strings, so text left behind a field's NUL is found too.
    // An empty needle would match at begin and give true.
    const char *begin = reinterpret_cast<const char *>(&record);
    const char *end = begin + sizeof(T);
    return std::search(begin, end, needle.begin(), needle.end()) != end;
}

// Copies the object representation, struct padding included. The tests compare snapshots of one
// and the same object taken before and after a call, so a single changed byte shows, even behind a
// NUL.
template <typename T>
std::vector<unsigned char> Bytes(const T &record)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&record);
    return std::vector<unsigned char>(p, p + sizeof(T));
}

tagHTTP_S_PROXY_PARAM MakeProxy(const std::string &password)
{
    tagHTTP_S_PROXY_PARAM proxy;
    // The zeros supply the password's terminator and define the bytes behind each text, which
    // snprintf leaves alone and which byte searches and snapshots do read.
    std::memset(&proxy, 0, sizeof(proxy));
    std::snprintf(proxy.ip, sizeof(proxy.ip), "%s", "127.0.0.1");
    proxy.port = 8080;
    std::snprintf(proxy.username, sizeof(proxy.username), "%s", "proxy-user");
    // Copied by length, with no bound and no NUL, so the password must be shorter than the field.
    // The longest one used below has 255 characters and still leaves a zero byte from the memset.
    std::memcpy(proxy.password, password.data(), password.size());
    return proxy;
}

tagHTTP_S_TLS_PARAM MakeTls(const std::string &caPath, const std::string &keyPwd)
{
    tagHTTP_S_TLS_PARAM tls;
    std::memset(&tls, 0, sizeof(tls));
    std::snprintf(tls.ca_cert_path, sizeof(tls.ca_cert_path), "%s", caPath.c_str());
    std::snprintf(tls.client_cert_path, sizeof(tls.client_cert_path), "%s", "/etc/pki/client.pem");
    std::snprintf(tls.client_key_path, sizeof(tls.client_key_path), "%s", "/etc/pki/client.key");
    // The same rule as for the proxy password: the passphrase must leave at least one zero byte of
    // the field, or the record holds no terminated string.
    std::memcpy(tls.client_key_pwd, keyPwd.data(), keyPwd.size());
    // Both modes are non-zero, so one that a call fails to carry over differs from what a zeroed
    // output record holds.
    tls.tls_mode = 3;
    tls.vertfy_server_mode = 1;
    tls.skip_crl_check = 1;
    return tls;
}

// A scratch directory removed by the fixture even when a case fails.
class SecretTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/yom_records_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // gtest runs TearDown even after a fatal failure in SetUp. dir_ is set only once mkdtemp
        // has succeeded, so an empty one means there is nothing to remove and no command may run.
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
    }
    // A fatal assertion leaves only the function it stands in: when the file cannot be opened the
    // test is marked failed, but its body goes on after this call.
    void WriteFile(const std::string &name, const std::string &text)
    {
        FILE *fp = std::fopen((dir_ + "/" + name).c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        std::fwrite(text.data(), 1, text.size(), fp);
        std::fclose(fp);
    }
    std::string dir_;
};

// ---------------------------------------------------------------- layout

TEST(RecordLayout, CAndCppSeeTheSameSizesAndOffsets)
{
    struct Entry {
        const char *name;
        size_t value;
    };
// The list macros expand these helpers into table rows. The # operator turns the type into its
// name, and adjacent literals join, so a field's row is named type.field.
#define CPP_SIZE(type) {#type, sizeof(type)},
#define CPP_FIELD(type, field) {#type "." #field, offsetof(type, field)},
    const Entry cpp[] = {RECORDS_TYPES(CPP_SIZE) RECORDS_FIELDS(CPP_FIELD)};
#undef CPP_SIZE
#undef CPP_FIELD
    uint32_t count = 0;
    const RecordsCLayout *c = records_c_layout(&count);
    // This has to be an ASSERT: count indexes both tables in the loop, and going on with unequal
    // sizes would read past the shorter one.
    ASSERT_EQ(count, sizeof(cpp) / sizeof(cpp[0]));
    for (uint32_t i = 0; i < count; ++i) {
        // Rows are paired by position. Without the name check, a different order could go
        // unnoticed wherever two values happen to be equal.
        EXPECT_STREQ(c[i].pcName, cpp[i].name);
        EXPECT_EQ(c[i].ulValue, cpp[i].value) << cpp[i].name;
    }
}

TEST(RecordLayout, PointersAndUserDataArePointerSized)
{
    // sizeof does not evaluate its operand, so a member can be named here without any record
    // object.
    EXPECT_EQ(sizeof(tagHTTP_S_ASYN_REQ_PARAM::user_data), sizeof(void *));
    EXPECT_EQ(sizeof(tagHTTP_S_DOWNLOAD_PARAM::user_data), sizeof(void *));
    EXPECT_EQ(sizeof(tagHTTP_S_MULTI_DOWNLOAD_PARAM::user_data), sizeof(void *));
    EXPECT_EQ(sizeof(tagHTTP_S_UPLOAD_PARAM::user_data), sizeof(void *));
    EXPECT_EQ(sizeof(tagHTTP_S_CONFIG_PARAM::tls_param), sizeof(void *));
    EXPECT_EQ(sizeof(tagHTTP_S_REQ_PARAM::body), sizeof(void *));
    // Equality rules out both a packed record, whose alignment would be smaller, and a member with
    // a stricter alignment than a pointer.
    EXPECT_EQ(alignof(tagHTTP_S_REQ_PARAM), alignof(void *));
}

TEST(RecordLayout, CCallerRoundTripsAProxyRecord)
{
    EXPECT_EQ(records_c_proxy_round_trip(), 0u);
}

// ---------------------------------------------------------- null records

TEST(SecretArgs, NullRecordsAreRefused)
{
    tagHTTP_S_PROXY_PARAM proxy = MakeProxy("pw");
    tagHTTP_S_ENCRYPTED_PROXY_PARAM eproxy;
    std::memset(&eproxy, 0, sizeof(eproxy));
    tagHTTP_S_TLS_PARAM tls = MakeTls("", "pw");
    tagHTTP_S_ENCRYPTED_TLS_PARAM etls;
    std::memset(&etls, 0, sizeof(etls));

    // One argument is null in each call, which covers both parameter positions of all four
    // functions.
    EXPECT_EQ(yom_http_encrypt_proxy_param(nullptr, &eproxy), HTTP_ERR_FAILED);
    EXPECT_EQ(yom_http_encrypt_proxy_param(&proxy, nullptr), HTTP_ERR_FAILED);
    EXPECT_EQ(yom_http_decrypt_proxy_param(nullptr, &proxy), HTTP_ERR_FAILED);
    EXPECT_EQ(yom_http_decrypt_proxy_param(&eproxy, nullptr), HTTP_ERR_FAILED);
    EXPECT_EQ(yom_http_encrypt_tls_param(nullptr, &etls), HTTP_ERR_FAILED);
    EXPECT_EQ(yom_http_encrypt_tls_param(&tls, nullptr), HTTP_ERR_FAILED);
    EXPECT_EQ(yom_http_decrypt_tls_param(nullptr, &tls), HTTP_ERR_FAILED);
    EXPECT_EQ(yom_http_decrypt_tls_param(&etls, nullptr), HTTP_ERR_FAILED);
}

// ------------------------------------------------------------ round trips

TEST(ProxySecret, RoundTripsEveryPasswordLength)
{
    const std::string passwords[] = {
        "",                                   // one whole block of padding
        "s3cret",
        std::string(15, 'a'),
        std::string(16, 'b'),                 // a full block gets a further one
        "\xc3\xa9t\xc3\xa9-\xff\x01 bytes",   // any non-NUL bytes
        std::string(255, 'z'),                // the longest the field holds
    };
    for (const std::string &pw : passwords) {
        SCOPED_TRACE("password length " + std::to_string(pw.size()));
        tagHTTP_S_PROXY_PARAM plain = MakeProxy(pw);
        tagHTTP_S_ENCRYPTED_PROXY_PARAM enc;
        std::memset(&enc, 0, sizeof(enc));
        ASSERT_EQ(yom_http_encrypt_proxy_param(&plain, &enc), HTTP_OK);
        EXPECT_STREQ(enc.ip, plain.ip);
        EXPECT_EQ(enc.port, plain.port);
        EXPECT_STREQ(enc.username, plain.username);
        EXPECT_EQ(enc.password.uiCipherLen, PaddedLen(pw.size()));

        tagHTTP_S_PROXY_PARAM back;
        // The filler has no zero byte, so the string checks below pass only if decryption writes
        // its own terminators. For the empty password that means a NUL in the very first byte.
        std::memset(&back, 0x5a, sizeof(back));
        ASSERT_EQ(yom_http_decrypt_proxy_param(&enc, &back), HTTP_OK);
        EXPECT_STREQ(back.ip, plain.ip);
        EXPECT_EQ(back.port, plain.port);
        EXPECT_STREQ(back.username, plain.username);
        EXPECT_EQ(std::string(back.password), pw);
    }
}

TEST_F(SecretTest, TlsRoundTripKeepsTheCallersSkipCrlFlag)
{
    // The encryption lists the CA directory's .pem files; a sub-directory
    // named like one and other files must not disturb it.
    WriteFile("root.pem", "-----BEGIN CERTIFICATE-----\n");
    WriteFile("notes.txt", "x");
    ASSERT_EQ(mkdir((dir_ + "/sub.pem").c_str(), 0700), 0);

    // The path is carried over exactly as given, trailing slash included, and listing the
    // directory does not decide the result: a missing directory and an empty path must encrypt
    // with HTTP_OK as well.
    const std::string caPaths[] = {dir_, dir_ + "/", dir_ + "/missing", ""};
    for (const std::string &ca : caPaths) {
        SCOPED_TRACE("ca path '" + ca + "'");
        tagHTTP_S_TLS_PARAM plain = MakeTls(ca, "key-passphrase");
        tagHTTP_S_ENCRYPTED_TLS_PARAM enc;
        std::memset(&enc, 0, sizeof(enc));
        ASSERT_EQ(yom_http_encrypt_tls_param(&plain, &enc), HTTP_OK);
        EXPECT_STREQ(enc.ca_cert_path, plain.ca_cert_path);
        EXPECT_STREQ(enc.client_cert_path, plain.client_cert_path);
        EXPECT_STREQ(enc.client_key_path, plain.client_key_path);
        EXPECT_EQ(enc.tls_mode, 3u);
        EXPECT_EQ(enc.vertfy_server_mode, 1u);

        tagHTTP_S_TLS_PARAM back;
        std::memset(&back, 0, sizeof(back));
        // 77 differs from the 1 that MakeTls puts into the plain record, so finding it after the
        // call shows that decryption neither copied that flag nor cleared it.
        back.skip_crl_check = 77;
        ASSERT_EQ(yom_http_decrypt_tls_param(&enc, &back), HTTP_OK);
        EXPECT_STREQ(back.ca_cert_path, plain.ca_cert_path);
        EXPECT_STREQ(back.client_cert_path, plain.client_cert_path);
        EXPECT_STREQ(back.client_key_path, plain.client_key_path);
        EXPECT_STREQ(back.client_key_pwd, "key-passphrase");
        EXPECT_EQ(back.tls_mode, 3u);
        EXPECT_EQ(back.vertfy_server_mode, 1u);
        EXPECT_EQ(back.skip_crl_check, 77u);
    }
}

// -------------------------------------------------- fresh key and IV

TEST(FreshKeys, SameProxyRecordEncryptsDifferentlyEachTime)
{
    tagHTTP_S_PROXY_PARAM plain = MakeProxy("same-password");
    tagHTTP_S_ENCRYPTED_PROXY_PARAM a;
    tagHTTP_S_ENCRYPTED_PROXY_PARAM b;
    ASSERT_EQ(yom_http_encrypt_proxy_param(&plain, &a), HTTP_OK);
    ASSERT_EQ(yom_http_encrypt_proxy_param(&plain, &b), HTTP_OK);
    // Key and IV lie in the record next to the cipher text, which is why the decrypt call takes
    // nothing but the record. Both must be new for each encryption.
    EXPECT_NE(std::memcmp(a.password.aucKey, b.password.aucKey, sizeof(a.password.aucKey)), 0);
    EXPECT_NE(std::memcmp(a.password.aucIv, b.password.aucIv, sizeof(a.password.aucIv)), 0);
    // Checked first because the comparison below applies a's length to both buffers. The
    // 13-character password gives 16 bytes in each.
    ASSERT_EQ(a.password.uiCipherLen, b.password.uiCipherLen);
    EXPECT_NE(std::memcmp(a.password.aucCipher, b.password.aucCipher, a.password.uiCipherLen), 0);

    // Different bytes alone could also be garbage, so both records must still lead back to the
    // same password.
    for (const tagHTTP_S_ENCRYPTED_PROXY_PARAM *enc : {&a, &b}) {
        tagHTTP_S_PROXY_PARAM back;
        std::memset(&back, 0, sizeof(back));
        ASSERT_EQ(yom_http_decrypt_proxy_param(enc, &back), HTTP_OK);
        EXPECT_STREQ(back.password, "same-password");
    }
}

TEST(FreshKeys, SameTlsRecordEncryptsDifferentlyEachTime)
{
    tagHTTP_S_TLS_PARAM plain = MakeTls("", "same-key-password");
    tagHTTP_S_ENCRYPTED_TLS_PARAM a;
    tagHTTP_S_ENCRYPTED_TLS_PARAM b;
    ASSERT_EQ(yom_http_encrypt_tls_param(&plain, &a), HTTP_OK);
    ASSERT_EQ(yom_http_encrypt_tls_param(&plain, &b), HTTP_OK);
    EXPECT_NE(std::memcmp(a.client_key_pwd.aucKey, b.client_key_pwd.aucKey, sizeof(a.client_key_pwd.aucKey)), 0);
    EXPECT_NE(std::memcmp(a.client_key_pwd.aucIv, b.client_key_pwd.aucIv, sizeof(a.client_key_pwd.aucIv)), 0);
    // The 17-character password pads to 32 bytes, so this comparison covers two cipher blocks.
    EXPECT_NE(std::memcmp(a.client_key_pwd.aucCipher, b.client_key_pwd.aucCipher, a.client_key_pwd.uiCipherLen),
              0);
    for (const tagHTTP_S_ENCRYPTED_TLS_PARAM *enc : {&a, &b}) {
        tagHTTP_S_TLS_PARAM back;
        std::memset(&back, 0, sizeof(back));
        ASSERT_EQ(yom_http_decrypt_tls_param(enc, &back), HTTP_OK);
        EXPECT_STREQ(back.client_key_pwd, "same-key-password");
    }
}

// ------------------------------------------------ no plain password kept

TEST(NoPlainPassword, EncryptedRecordsHoldNoPasswordBytes)
{
    const std::string pw = "Pr0xy-Passw0rd-Very-Distinct!";
    // Output records that held the password before (a reused record) must
    // not keep it either.
    tagHTTP_S_PROXY_PARAM plain = MakeProxy(pw);
    tagHTTP_S_ENCRYPTED_PROXY_PARAM eproxy;
    std::memset(&eproxy, 0, sizeof(eproxy));
    // The old copies start at offset 100, well behind the NUL of the short texts written there. A
    // plain string copy would leave them in place, so they vanish only if the rest of each field
    // is overwritten too.
    std::memcpy(eproxy.ip + 100, pw.data(), pw.size());
    std::memcpy(eproxy.username + 100, pw.data(), pw.size());
    ASSERT_EQ(yom_http_encrypt_proxy_param(&plain, &eproxy), HTTP_OK);
    EXPECT_FALSE(RecordContains(eproxy, pw));
    // The first eight characters are searched as well, since a partly overwritten copy no longer
    // matches the whole password.
    EXPECT_FALSE(RecordContains(eproxy, pw.substr(0, 8)));

    tagHTTP_S_TLS_PARAM tls = MakeTls("", pw);
    tagHTTP_S_ENCRYPTED_TLS_PARAM etls;
    std::memset(&etls, 0, sizeof(etls));
    // The key path has 19 characters, so offset 200 is again far behind the text that the call
    // writes.
    std::memcpy(etls.client_key_path + 200, pw.data(), pw.size());
    ASSERT_EQ(yom_http_encrypt_tls_param(&tls, &etls), HTTP_OK);
    EXPECT_FALSE(RecordContains(etls, pw));
    EXPECT_FALSE(RecordContains(etls, pw.substr(0, 8)));
}

// ---------------------------------------------------------- refused lengths

TEST(RefusedLengths, CipherLengthOutsideTheBlockChangesNothing)
{
    // Each value replaces the length of an otherwise valid record, so the length is what causes
    // the refusal. The last is the largest 32-bit number, which would wrap to a small one if
    // anything were added before the range check.
    const uint32_t lengths[] = {0, 301, 0xFFFFFFFFu};
    tagHTTP_S_PROXY_PARAM plain = MakeProxy("pw");
    tagHTTP_S_ENCRYPTED_PROXY_PARAM eproxy;
    ASSERT_EQ(yom_http_encrypt_proxy_param(&plain, &eproxy), HTTP_OK);
    tagHTTP_S_TLS_PARAM tls = MakeTls("", "pw");
    tagHTTP_S_ENCRYPTED_TLS_PARAM etls;
    ASSERT_EQ(yom_http_encrypt_tls_param(&tls, &etls), HTTP_OK);

    for (uint32_t len : lengths) {
        SCOPED_TRACE("cipher length " + std::to_string(len));
        eproxy.password.uiCipherLen = len;
        tagHTTP_S_PROXY_PARAM outProxy = MakeProxy("old");
        std::snprintf(outProxy.ip, sizeof(outProxy.ip), "%s", "old-ip");
        const std::vector<unsigned char> proxyBefore = Bytes(outProxy);
        EXPECT_EQ(yom_http_decrypt_proxy_param(&eproxy, &outProxy), HTTP_ERR_FAILED);
        // Comparing all bytes also catches a call that copies the address or user first and only
        // then finds the bad length.
        EXPECT_EQ(Bytes(outProxy), proxyBefore);

        etls.client_key_pwd.uiCipherLen = len;
        tagHTTP_S_TLS_PARAM outTls = MakeTls("/old", "old");
        const std::vector<unsigned char> tlsBefore = Bytes(outTls);
        EXPECT_EQ(yom_http_decrypt_tls_param(&etls, &outTls), HTTP_ERR_FAILED);
        EXPECT_EQ(Bytes(outTls), tlsBefore);
    }
}

TEST(RefusedLengths, PasswordFieldWithoutNulIsRefusedAndNeverReadPast)
{
    // Exactly the record's size on the heap: reading past the password
    // field, the last one, is caught by the address sanitizer.
    std::unique_ptr<tagHTTP_S_PROXY_PARAM> plain(new tagHTTP_S_PROXY_PARAM(MakeProxy("")));
    // Fills the field to its last byte, so a search for the terminator has to stop at the field's
    // size.
    std::memset(plain->password, 'p', sizeof(plain->password));
    tagHTTP_S_ENCRYPTED_PROXY_PARAM eproxy;
    // With a non-zero filler, a call that merely clears its output before failing is noticed too.
    std::memset(&eproxy, 0x33, sizeof(eproxy));
    const std::vector<unsigned char> proxyBefore = Bytes(eproxy);
    EXPECT_EQ(yom_http_encrypt_proxy_param(plain.get(), &eproxy), HTTP_ERR_FAILED);
    EXPECT_EQ(Bytes(eproxy), proxyBefore);

    tagHTTP_S_TLS_PARAM tls = MakeTls("", "");
    std::memset(tls.client_key_pwd, 'k', sizeof(tls.client_key_pwd));
    tagHTTP_S_ENCRYPTED_TLS_PARAM etls;
    std::memset(&etls, 0x44, sizeof(etls));
    const std::vector<unsigned char> tlsBefore = Bytes(etls);
    EXPECT_EQ(yom_http_encrypt_tls_param(&tls, &etls), HTTP_ERR_FAILED);
    EXPECT_EQ(Bytes(etls), tlsBefore);
}

TEST(RefusedLengths, TextFieldWithoutNulIsLeftEmptyAndTheCallGoesOn)
{
    tagHTTP_S_PROXY_PARAM plain = MakeProxy("pw");
    std::memset(plain.ip, 'i', sizeof(plain.ip));
    tagHTTP_S_ENCRYPTED_PROXY_PARAM eproxy;
    std::memset(&eproxy, 0x33, sizeof(eproxy));
    EXPECT_EQ(yom_http_encrypt_proxy_param(&plain, &eproxy), HTTP_OK);
    // An unterminated text becomes empty instead of being cut to fit, and the fields after it are
    // still copied. This differs from the password, where a missing NUL refuses the whole call.
    EXPECT_STREQ(eproxy.ip, "");
    EXPECT_STREQ(eproxy.username, "proxy-user");

    // The same on the way back, with the user field the last text before
    // the secret block.
    std::memset(eproxy.username, 'u', sizeof(eproxy.username));
    tagHTTP_S_PROXY_PARAM back;
    std::memset(&back, 0, sizeof(back));
    EXPECT_EQ(yom_http_decrypt_proxy_param(&eproxy, &back), HTTP_OK);
    EXPECT_STREQ(back.username, "");
    EXPECT_STREQ(back.password, "pw");
}

// The cipher is CBC, so a cipher text with a chosen last plain block can be
// made from a known one: appending C1 after a changed last block C' gives
// D(C1) ^ C' = P1 ^ IV ^ C'.
tagHTTP_S_SECRET ForgeLongerSecret(const tagHTTP_S_SECRET &s, const std::string &plain)
{
    // Key and IV stay as they are; only the cipher bytes and the length change. The caller must
    // pass at least 16 bytes of plain text and a secret whose cipher array has room for one more
    // block.
    tagHTTP_S_SECRET out = s;
    // Start of the last block: 256 cipher bytes give 240.
    const uint32_t last = s.uiCipherLen - kBlock;
    for (uint32_t i = 0; i < kBlock; ++i) {
        // With C' = P1 ^ IV ^ 16, the appended block decrypts to sixteen bytes of value 16, which
        // is a full block of valid padding. The changed block itself decrypts to noise, which does
        // no harm as the padding is no longer read from it.
        out.aucCipher[last + i] =
            static_cast<unsigned char>(static_cast<unsigned char>(plain[i]) ^ s.aucIv[i] ^ kBlock);
        // Read from s and not from out: with a one-block secret the line above has already
        // replaced that block in out.
        out.aucCipher[s.uiCipherLen + i] = s.aucCipher[i];
    }
    // 256 becomes 272, of which the last 16 bytes are padding.
    out.uiCipherLen = s.uiCipherLen + kBlock;
    return out;
}

TEST(RefusedLengths, DecryptedTextTooLongForTheFieldKeepsTheField)
{
    // 255 characters take a single padding byte and so fill 256 cipher bytes exactly.
    const std::string pw(255, 'q');
    tagHTTP_S_PROXY_PARAM plain = MakeProxy(pw);
    tagHTTP_S_ENCRYPTED_PROXY_PARAM eproxy;
    ASSERT_EQ(yom_http_encrypt_proxy_param(&plain, &eproxy), HTTP_OK);
    ASSERT_EQ(eproxy.password.uiCipherLen, 256u);
    eproxy.password = ForgeLongerSecret(eproxy.password, pw); // 256 plain bytes

    // Heap record of exact size: the password field is its last, so a
    // write past it is caught under the address sanitizer.
    std::unique_ptr<tagHTTP_S_PROXY_PARAM> back(new tagHTTP_S_PROXY_PARAM(MakeProxy("previous")));
    // The padding is valid, so it is the length that refuses the call: 272 cipher bytes less 16 of
    // padding leave 256, one more than fits in front of the NUL.
    EXPECT_EQ(yom_http_decrypt_proxy_param(&eproxy, back.get()), HTTP_ERR_FAILED);
    EXPECT_STREQ(back->password, "previous");
}

TEST(Decrypt, CopiesExactlyTheDecryptedBytesAndAddsTheNul)
{
    const std::string pw = "0123456789abcdefghijklmnopqrstu"; // 31 bytes, two blocks
    tagHTTP_S_PROXY_PARAM plain = MakeProxy(pw);
    tagHTTP_S_ENCRYPTED_PROXY_PARAM eproxy;
    ASSERT_EQ(yom_http_encrypt_proxy_param(&plain, &eproxy), HTTP_OK);
    // Changing the IV changes the first plain block alike: put a NUL at 3.
    eproxy.password.aucIv[3] ^= static_cast<unsigned char>(pw[3]);

    tagHTTP_S_PROXY_PARAM back;
    // The filler marks every byte the call does not write, which the last check relies on.
    std::memset(&back, 'Z', sizeof(back));
    ASSERT_EQ(yom_http_decrypt_proxy_param(&eproxy, &back), HTTP_OK);
    std::string expected = pw;
    expected[3] = '\0';
    // Built with an explicit length, as a plain C string would end at the NUL at index 3. A
    // decryption that copied its result as a string would stop there and leave filler behind it.
    EXPECT_EQ(std::string(back.password, pw.size()), expected);
    EXPECT_EQ(back.password[pw.size()], '\0');
    // Index 32 comes right after the 31 password bytes and their NUL, so the call must write 32
    // bytes of the field and not clear the rest.
    EXPECT_EQ(back.password[pw.size() + 1], 'Z');
}

TEST(Decrypt, DamagedBlocksFailAndLeaveTheWholeRecord)
{
    struct Case {
        const char *what;
        // Proxy and TLS records hold the same secret type, so one function damages both. The
        // lambdas capture nothing and therefore convert to this plain pointer.
        void (*damage)(tagHTTP_S_SECRET &);
    };
    // 17 is a length in range that is no multiple of 16. For the padding case, the five characters
    // of "short" are followed by eleven bytes of value 11; flipping the lowest bit of the last
    // makes it 10, which no longer agrees with the others.
    const Case cases[] = {
        {"length not whole blocks", [](tagHTTP_S_SECRET &s) { s.uiCipherLen = 17; }},
        // One padding byte flipped through the IV of a one-block text.
        {"padding broken", [](tagHTTP_S_SECRET &s) { s.aucIv[kBlock - 1] ^= 0x01; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The password must stay under 16 bytes: the IV acts on the first block alone, so only
        // there can it reach the padding.
        tagHTTP_S_PROXY_PARAM plain = MakeProxy("short");
        tagHTTP_S_ENCRYPTED_PROXY_PARAM eproxy;
        ASSERT_EQ(yom_http_encrypt_proxy_param(&plain, &eproxy), HTTP_OK);
        c.damage(eproxy.password);
        // A record that differs from the encrypted one in every text field:
        // a failed call must leave all of it as it was.
        tagHTTP_S_PROXY_PARAM back = MakeProxy("previous");
        std::snprintf(back.ip, sizeof(back.ip), "%s", "10.9.8.7");
        std::snprintf(back.username, sizeof(back.username), "%s", "old-user");
        back.port = 1;
        const std::vector<unsigned char> proxyBefore = Bytes(back);
        // Any failure code is accepted here; what counts is that the call does not report success.
        EXPECT_NE(yom_http_decrypt_proxy_param(&eproxy, &back), HTTP_OK);
        // This holds only if the secret is decrypted before any plain field is written to the
        // output.
        EXPECT_EQ(Bytes(back), proxyBefore);

        tagHTTP_S_TLS_PARAM tls = MakeTls("/new/ca", "short");
        tagHTTP_S_ENCRYPTED_TLS_PARAM etls;
        ASSERT_EQ(yom_http_encrypt_tls_param(&tls, &etls), HTTP_OK);
        c.damage(etls.client_key_pwd);
        tagHTTP_S_TLS_PARAM backTls = MakeTls("/old/ca", "previous");
        std::snprintf(backTls.client_cert_path, sizeof(backTls.client_cert_path), "%s", "/old/client.pem");
        std::snprintf(backTls.client_key_path, sizeof(backTls.client_key_path), "%s", "/old/client.key");
        // The encrypted record carries 3 and 1, so zeros here reveal modes that were copied before
        // the failure.
        backTls.tls_mode = 0;
        backTls.vertfy_server_mode = 0;
        const std::vector<unsigned char> tlsBefore = Bytes(backTls);
        EXPECT_NE(yom_http_decrypt_tls_param(&etls, &backTls), HTTP_OK);
        EXPECT_EQ(Bytes(backTls), tlsBefore);
    }
}

} // namespace
