/* TLS settings of a block (HTTP_SessionCBDupTLS and the system-trust
 * choice) and the refusals of the TLS set-up. */
#include "tls_test_util.h"

#include <string.h>

namespace {

using yom_test::Pki;

class TlsDupTest : public TlsEngineTest {};

TEST_F(TlsDupTest, CopiesWhatTheModeNeeds)
{
    const Pki &pki = Pki::get();
    std::string ca = pki.rootCa(), cert = pki.clientCert(), key = pki.clientKeyEncrypted();
    // Every setting is filled in, so a field left NULL in the block is the choice of the mode and
    // not a gap in the input.
    tagHTTP_S_HANDLE_TLS stTls = {ca.c_str(), cert.c_str(), "PEM", key.c_str(), "PEM", "clientpass", 1, 1, "HIGH"};
    // Mode 2 takes the CA path, mode 3 the client certificate, key and password, mode 4 both;
    // modes 0 and 1 take neither.
    struct {
        uint32_t uiMode;
        bool bCa, bClient;
    } aCases[] = {{0, false, false}, {1, false, false}, {2, true, false}, {3, false, true}, {4, true, true}};
    for (const auto &c : aCases) {
        SCOPED_TRACE("mode " + std::to_string(c.uiMode));
        // Each mode gets a new block, so nothing copied for the previous row can satisfy the
        // checks of this one.
        uint32_t uiHandle = Alloc();
        ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupTLS(uiHandle, c.uiMode, &stTls));
        HttpSessionCB *pstCB = Block(uiHandle);
        EXPECT_EQ(c.uiMode, pstCB->uiTlsMode);
        EXPECT_EQ(c.bCa, pstCB->pcCaPath != NULL);
        EXPECT_EQ(c.bClient, pstCB->pcClientCert != NULL && pstCB->pcClientKey != NULL && pstCB->pcKeyPwd != NULL);
        if (c.bCa) {
            EXPECT_STREQ(ca.c_str(), pstCB->pcCaPath);
            // Equal text at a different address shows that the block has its own copy, so the
            // caller may release its strings after the call.
            EXPECT_NE(ca.c_str(), pstCB->pcCaPath);
        }
        EXPECT_EQ(1u, pstCB->bSkipCrl);
        EXPECT_EQ(1u, pstCB->uiVerifyHostMode);
        // System trust stays off on this path; HTTP_SessionCBDupSystemTLS is the call that turns
        // it on for a single block.
        EXPECT_EQ(0u, pstCB->bSystemVerify);
        EXPECT_STREQ("HIGH", pstCB->pcCipherList);
        // The signature algorithms come from the built-in list in every mode; the caller's
        // settings do not supply them here.
        EXPECT_STREQ(HTTP_SIGALGS_LIST, pstCB->pcSigalgs);
        HTTP_FreeSessionCB(uiHandle);
    }
}

TEST_F(TlsDupTest, VerifyHostModeIsOneOnlyForOne)
{
    // Values other than 1 are stored as 0, so 2 and 7 switch host verification off just as 0 does.
    for (uint32_t uiGiven : {0u, 1u, 2u, 7u}) {
        // All-zero settings are enough because mode 1 needs no file.
        tagHTTP_S_HANDLE_TLS stTls = {};
        stTls.uiVerifyHostMode = uiGiven;
        uint32_t uiHandle = TlsHandle(1, stTls);
        EXPECT_EQ(uiGiven == 1 ? 1u : 0u, Block(uiHandle)->uiVerifyHostMode);
        EXPECT_EQ(nullptr, Block(uiHandle)->pcCipherList);  // the default list stays
        HTTP_FreeSessionCB(uiHandle);
    }
}

TEST_F(TlsDupTest, RefusesMissingFiles)
{
    const Pki &pki = Pki::get();
    std::string ca = pki.rootCa(), cert = pki.clientCert(), key = pki.clientKey();
    // Nothing creates this file, so the path is well formed but leads nowhere.
    std::string missing = m_dir->file("missing.pem");
    // Each row spoils a single setting that its mode needs. A missing type is reported with the
    // line of the certificate or key it belongs to, and the mode 3 rows leave the CA path NULL
    // without that being the complaint.
    struct {
        uint32_t uiMode;
        tagHTTP_S_HANDLE_TLS stTls;
        const char *pcLine;
    } aCases[] = {
        {2, {missing.c_str(), NULL, NULL, NULL, NULL, NULL, 1, 0, NULL}, "cacert path invalid !"},
        {2, {NULL, NULL, NULL, NULL, NULL, NULL, 1, 0, NULL}, "cacert path invalid !"},
        {4, {missing.c_str(), cert.c_str(), "PEM", key.c_str(), "PEM", NULL, 1, 0, NULL}, "cacert path invalid !"},
        {3, {NULL, missing.c_str(), "PEM", key.c_str(), "PEM", NULL, 1, 0, NULL}, "client cert invalid !"},
        {3, {NULL, cert.c_str(), NULL, key.c_str(), "PEM", NULL, 1, 0, NULL}, "client cert invalid !"},
        {4, {ca.c_str(), cert.c_str(), "PEM", missing.c_str(), "PEM", NULL, 1, 0, NULL}, "client key invalid !"},
        {3, {NULL, cert.c_str(), "PEM", key.c_str(), NULL, NULL, 1, 0, NULL}, "client key invalid !"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pcLine + std::string(" mode ") + std::to_string(c.uiMode));
        uint32_t uiHandle = Alloc();
        EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBDupTLS(uiHandle, c.uiMode, &c.stTls));
        EXPECT_TRUE(LogHas(c.pcLine));
        HTTP_FreeSessionCB(uiHandle);
    }
    uint32_t uiHandle = Alloc();
    // NULL settings are an error only where the mode needs something from them: mode 2 wants a CA
    // path, mode 1 wants nothing.
    EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBDupTLS(uiHandle, 2, NULL));
    EXPECT_EQ(HTTP_OK, HTTP_SessionCBDupTLS(uiHandle, 1, NULL));
}

TEST_F(TlsDupTest, ReleasedAndUnknownHandles)
{
    tagHTTP_S_HANDLE_TLS stTls = {};
    uint32_t uiHandle = Alloc();
    // Freeing the block first makes this a handle that was once valid. Such a handle gets its own
    // error code, different from the one for the number 4 below.
    HTTP_FreeSessionCB(uiHandle);
    EXPECT_EQ(HTTP_ERR_HANDLE_RELEASED, HTTP_SessionCBDupTLS(uiHandle, 1, &stTls));
    EXPECT_EQ(HTTP_ERR_HANDLE_RELEASED, HTTP_SessionCBDupSystemTLS(uiHandle));
    EXPECT_EQ(HTTP_ERR_HANDLE_INVALID, HTTP_SessionCBDupTLS(4, 1, &stTls));
}

TEST_F(TlsDupTest, ProcessWideSystemVerifyDropsTheCaPathOfModeTwoOnly)
{
    std::string missing = m_dir->file("missing.pem");
    tagHTTP_S_HANDLE_TLS stTls = CaTls(missing);
    // This has to come before the settings are copied, because HTTP_SessionCBDupTLS consults it
    // when it decides whether to check and keep the CA path. The path given does not exist, so
    // HTTP_OK shows that it was not checked.
    EXPECT_EQ(HTTP_OK, HTTP_SetSystemVerify(1));
    uint32_t uiHandle = Alloc();
    EXPECT_EQ(HTTP_OK, HTTP_SessionCBDupTLS(uiHandle, 2, &stTls));
    EXPECT_EQ(nullptr, Block(uiHandle)->pcCaPath);
    // the set-up keeps the signature-algorithm callback and sets no CA
    EXPECT_EQ(HTTP_OK, [&] { HttpSessionLock l; return http_SetCurlTlsInfo(Block(uiHandle)); }());
    // Without the process-wide setting a mode 2 block that has no CA path is refused with this
    // line, as MissingSettingsAtRequestTimeEndTheSetUp shows.
    EXPECT_FALSE(LogHas("ca cert path invalid !"));
    uint32_t uiOther = Alloc();
    // Mode 4 still checks its CA path, so the same missing file is refused here.
    EXPECT_EQ(HTTP_ERR_PARAM, HTTP_SessionCBDupTLS(uiOther, 4, &stTls));
}

TEST_F(TlsDupTest, SecondCallReplacesTheFirst)
{
    std::string ca = Pki::get().rootCa(), cert = Pki::get().clientCert(), key = Pki::get().clientKeyEncrypted();
    tagHTTP_S_HANDLE_TLS stTls = {ca.c_str(), cert.c_str(), "PEM", key.c_str(), "PEM", "clientpass", 1, 0, NULL};
    // Mode 4 fills the CA, client and password fields, which gives the later call in mode 1
    // something to clear.
    uint32_t uiHandle = TlsHandle(4, stTls);
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupTLS(uiHandle, 1, &stTls));
    // The pointer is used across the calls below, since they change the same block in place.
    HttpSessionCB *pstCB = Block(uiHandle);
    EXPECT_EQ(1u, pstCB->uiTlsMode);
    EXPECT_EQ(nullptr, pstCB->pcCaPath);
    EXPECT_EQ(nullptr, pstCB->pcKeyPwd);
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupSystemTLS(uiHandle));
    // System trust is stored as mode 2 plus the bSystemVerify flag, so the mode number alone does
    // not tell the two apart. An ordinary mode 2 call must therefore reset the flag, as checked at
    // the end.
    EXPECT_EQ(2u, pstCB->uiTlsMode);
    EXPECT_EQ(1u, pstCB->bSystemVerify);
    EXPECT_EQ(1u, pstCB->bSkipCrl);
    EXPECT_EQ(1u, pstCB->uiVerifyHostMode);
    ASSERT_EQ(HTTP_OK, HTTP_SessionCBDupTLS(uiHandle, 2, &stTls));
    EXPECT_EQ(0u, pstCB->bSystemVerify);
}

class TlsSetupTest : public TlsEngineTest {};

TEST_F(TlsSetupTest, MissingSettingsAtRequestTimeEndTheSetUp)
{
    std::string ca = Pki::get().rootCa(), cert = Pki::get().clientCert(), key = Pki::get().clientKey();
    tagHTTP_S_HANDLE_TLS stTls = {ca.c_str(), cert.c_str(), "PEM", key.c_str(), "PEM", NULL, 1, 0, NULL};
    struct {
        uint32_t uiMode;
        bool bDropCa;
        const char *pcLine;
    } aCases[] = {
        {2, true, "ca cert path invalid !"},
        {4, true, "ca cert path invalid !"},
        {3, false, "client cert info invalid !"},
        // mode 4 reports a bad client certificate like mode 3
        {4, false, "client cert info invalid !"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pcLine + std::string(" mode ") + std::to_string(c.uiMode));
        // The block is first set up with valid settings, because HTTP_SessionCBDupTLS would refuse
        // incomplete ones. The setting is then removed from the block itself to reach the second
        // check, the one made in http_SetCurlTlsInfo.
        uint32_t uiHandle = TlsHandle(c.uiMode, stTls);
        // Held while the block is edited and read, and until the end of the iteration, so also
        // across HTTP_FreeSessionCB.
        HttpSessionLock stLock;
        HttpSessionCB *pstCB = Block(uiHandle);
        if (c.bDropCa) {
            free(pstCB->pcCaPath);
            // The field must be NULL and not merely freed, or the set-up would read a dangling
            // pointer and the release of the block would meet it again.
            pstCB->pcCaPath = NULL;
        } else {
            // The key type alone is enough: one missing client field makes the whole client set
            // invalid.
            free(pstCB->pcKeyType);
            pstCB->pcKeyType = NULL;
        }
        EXPECT_EQ(HTTP_ERR_PARAM, http_SetCurlTlsInfo(pstCB));
        EXPECT_TRUE(LogHas(c.pcLine));
        HTTP_FreeSessionCB(uiHandle);
    }
}

TEST_F(TlsSetupTest, ModeZeroSetsNoTls)
{
    tagHTTP_S_HANDLE_TLS stTls = {};
    uint32_t uiHandle = TlsHandle(0, stTls);
    HttpSessionLock stLock;
    // Mode 0 counts as success. The log line is what shows that the TLS options were left alone.
    EXPECT_EQ(HTTP_OK, http_SetCurlTlsInfo(Block(uiHandle)));
    EXPECT_TRUE(LogHas("tls close !"));
}

}  // namespace
