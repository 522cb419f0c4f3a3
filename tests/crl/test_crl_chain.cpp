/* The CRL chain on disk: paths, the configuration file, validity with its
 * cache, DER-to-PEM conversion and the chain rebuild. */
#include "crl_test_util.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using yom_test::Pki;
using yom_test::readFile;
using yom_test::writeFile;

class CrlChainTest : public CrlDirTest {};

TEST_F(CrlChainTest, PathsJoinWithOneSlashAndTheDirectoryIsCreatedOwnerOnly)
{
    struct stat st;
    ASSERT_EQ(0, stat(g_crlDir, &st));
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(m_dir->file("sdkCommonConfig.json"), std::string(g_configFilePath));

    const std::string base = m_dir->path();
    // The base is given without and with a trailing slash, and both must lead to the same paths.
    // The slash form stays in force for the checks below.
    for (const std::string &dir : {base, base + "/"}) {
        SCOPED_TRACE(dir);
        yom_http_update_config_file_path(dir.c_str(), dir.c_str());
        EXPECT_EQ(base + "/crl", std::string(g_crlDir));
        EXPECT_EQ(base + "/sdkCommonConfig.json", std::string(g_configFilePath));
    }
    // Any non-zero bPem selects the PEM name, which is why the last case passes 5 instead of 1.
    struct {
        uint32_t uiLevel;
        uint32_t bPem;
        std::string name;
    } aCases[] = {{0, 0, kRootCrlName}, {0, 1, kRootPemName}, {1, 0, kInterCrlName}, {1, 5, kInterPemName}};
    for (const auto &c : aCases) {
        char acOut[512] = "untouched";
        http_get_crl_abs_path(c.uiLevel, c.bPem, acOut, sizeof(acOut));
        EXPECT_EQ(base + "/crl/" + c.name, std::string(acOut));
    }
    char acChain[512] = {0};
    http_get_crl_pem_abs_path(acChain, sizeof(acChain));
    EXPECT_EQ(ChainFile(), std::string(acChain));

    // refused without writing: levels past the table, no room
    for (uint32_t uiLevel : {2u, 3u, 0xFFFFFFFFu}) {
        // Level 2 is the first one past the table, and 0xFFFFFFFF would turn into -1 if it were
        // handled as a signed index. The prefilled text shows whether anything was written.
        char acOut[512] = "untouched";
        http_get_crl_abs_path(uiLevel, 1, acOut, sizeof(acOut));
        EXPECT_STREQ("untouched", acOut) << uiLevel;
        EXPECT_EQ(0u, http_is_crl_cert_valid(uiLevel, 0));
        EXPECT_EQ(0u, http_get_crl_download_flag(uiLevel));
        EXPECT_FALSE(http_try_set_crl_download_flag(uiLevel));
    }
    EXPECT_TRUE(LogHas("param error"));
    // A NULL buffer has no result to compare; the call passes by returning.
    http_get_crl_abs_path(0, 0, NULL, 512);
    // Eight bytes cannot hold the path. The buffer starts as "x", so the empty string expected
    // below proves that it was cleared, unlike the refused levels, which leave the buffer alone.
    char acSmall[8] = "x";
    http_get_crl_abs_path(0, 0, acSmall, sizeof(acSmall));
    EXPECT_STREQ("", acSmall);  // a path that does not fit is never cut short
    EXPECT_EQ(0u, http_get_crl_chain_level(2));
    EXPECT_TRUE(LogHas("invalid crl chain index:2"));

    // nothing happens unless both directories are given
    yom_http_update_config_file_path(NULL, "/elsewhere");
    // One missing directory is enough to refuse the update, whether it is NULL or empty and
    // whichever argument it is; the paths from the loop above stay in force.
    yom_http_update_config_file_path("/elsewhere", "");
    EXPECT_EQ(base + "/crl", std::string(g_crlDir));
}

// The order matters: a loaded prefix is kept, so the texts that give none come first, and the test
// must start with no prefix loaded. A failed load is not remembered, which lets each following
// text be tried in turn.
TEST_F(CrlChainTest, ConfigurationTextsThatGiveNoPrefixAndOneThatDoes)
{
    char acUrl[2048] = "untouched";
    // no configuration file yet: no prefix, no URL
    EXPECT_FALSE(http_crl_basic_check());
    EXPECT_EQ(1u, http_get_crl_download_url(0, acUrl, sizeof(acUrl)));
    EXPECT_STREQ("untouched", acUrl);
    EXPECT_TRUE(LogHas("get crl global singn url fail"));

    const std::string strDeep(100000, '[');
    const std::string aTexts[] = {
        "",  // empty file
        "not json at all",
        strDeep,  // past the parser's depth limit
        "[\"http://a/\"]",
        "\"http://a/\"",
        "{\"globalsignDomain\": 5}",
        "{\"globalsignDomain\": {\"x\": \"http://a/\"}}",
        "{\"other\": \"http://a/\"}",
        std::string("{\"globalsignDomain\": \"http://a/\0\"}", 32),
        "{\"globalsignDomain\": \"http://a/\"",  // cut short
    };
    for (const std::string &text : aTexts) {
        // Cut to 40 characters so that the text of 100000 brackets does not flood a failure
        // message.
        SCOPED_TRACE(text.substr(0, 40));
        WriteConfig(text);
        (void)http_get_crl_global_sign_url(g_configFilePath);
        // The URL call is the verdict on the text just written: 1 means failure, and the buffer
        // must still hold its first content after each pass.
        EXPECT_EQ(1u, http_get_crl_download_url(1, acUrl, sizeof(acUrl)));
        EXPECT_STREQ("untouched", acUrl);
    }
    WriteConfig("{\"globalsignDomain\": \"http://127.0.0.1:1/crl/\", \"x\": [1]}");
    EXPECT_TRUE(http_crl_basic_check());
    EXPECT_EQ(0u, http_get_crl_download_url(1, acUrl, sizeof(acUrl)));
    // The URL is the prefix followed directly by the level's file name, so the slash between them
    // comes from the configured text. The extra member "x" does no harm.
    EXPECT_STREQ("http://127.0.0.1:1/crl/gsrsaovsslca2018.crl", acUrl);

    // loaded once: a new file or directory keeps it
    WriteConfig("{\"globalsignDomain\": \"http://other/\"}");
    EXPECT_EQ(0u, http_get_crl_download_url(0, acUrl, sizeof(acUrl)));
    EXPECT_STREQ("http://127.0.0.1:1/crl/root-r3.crl", acUrl);
    // A loaded prefix does not help a level past the table.
    EXPECT_EQ(1u, http_get_crl_download_url(2, acUrl, sizeof(acUrl)));
}

// Needs a process in which no other prefix has been loaded, since the first one is kept.
TEST_F(CrlChainTest, FirstLoadersOnSeveralThreadsAllSeeTheOnePrefix)
{
    WriteConfig("{\"globalsignDomain\": \"http://127.0.0.1:1/p/\"}");
    std::atomic<int> iGood{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&iGood, i] {
            char acUrl[2048] = {0};
            // The threads alternate between levels 0 and 1, so only the start of the URL is
            // compared; rfind with position 0 matches nowhere but at the beginning. Results are
            // counted in an atomic and checked after the joins.
            if (http_get_crl_download_url((uint32_t)(i % 2), acUrl, sizeof(acUrl)) == 0 &&
                std::string(acUrl).rfind("http://127.0.0.1:1/p/", 0) == 0) {
                iGood++;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(8, iGood.load());
}

TEST_F(CrlChainTest, ValidityOfCrlFilesOfEveryKind)
{
    const Pki &pki = Pki::get();
    // The self-made cases isolate one time each. "lastUpdate ahead" starts in 7200 seconds, two
    // hours from now, and ends in a day, so its start alone makes it invalid; "no nextUpdate" is
    // already in force and fails for lack of an end.
    struct {
        const char *label;
        std::string content;
        uint32_t uiValid;
    } aCases[] = {
        {"current DER", readFile(pki.intermediateCrlDer()), 1},
        {"expired", readFile(pki.expiredCrlDer()), 0},
        {"no nextUpdate", MakeDerCrl(false, -3600, 0), 0},
        {"lastUpdate ahead", MakeDerCrl(true, 7200, 86400), 0},
        {"fresh self-made", MakeDerCrl(true, -60, 86400), 1},
        // times OpenSSL cannot compare (its answer 0 is an error, not "now")
        {"unreadable lastUpdate", MakeDerCrl(true, -60, 86400, kCrlBadLast), 0},
        {"unreadable nextUpdate", MakeDerCrl(true, -60, 86400, kCrlBadNext), 0},
        {"empty", "", 0},
        {"PEM where DER belongs", readFile(pki.intermediateCrlPem()), 0},
        {"truncated DER", readFile(pki.intermediateCrlDer()).substr(0, 40), 0},
        {"a certificate", readFile(pki.rootCaDer()), 0},
        {"noise", std::string(3000, '\x30'), 0},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.label);
        writeFile(CrlFile(kInterCrlName), c.content);
        // All cases share one file name, so without this a valid case would answer for the next
        // from the cache. The arguments are form, level, value, while http_is_crl_cert_valid takes
        // the level first and the form second.
        http_set_crl_read_flag(0, 1, 0);
        EXPECT_EQ(c.uiValid, http_is_crl_cert_valid(1, 0));
        // The flag is looked up by file name and ends up set only for a valid file, so an invalid
        // one is read again at the next check.
        EXPECT_EQ((int32_t)c.uiValid, http_get_crl_read_flag(kInterCrlName));
    }
    EXPECT_TRUE(LogHas("CRL certificate gsrsaovsslca2018.crl is not valid"));

    // the PEM file is read as PEM
    writeFile(CrlFile(kInterPemName), readFile(pki.intermediateCrlPem()));
    EXPECT_EQ(1u, http_is_crl_cert_valid(1, 1));
    writeFile(CrlFile(kInterPemName), readFile(pki.intermediateCrlDer()));
    // The PEM form has its own flag, set by the valid read just above; it must be cleared for the
    // DER bytes now under the PEM name to be noticed.
    http_set_crl_read_flag(1, 1, 0);
    EXPECT_EQ(0u, http_is_crl_cert_valid(1, 1));

    // The last case was invalid and left the flag at 0, so this check has to go to the disk and
    // finds the file missing.
    remove(CrlFile(kInterCrlName).c_str());
    EXPECT_EQ(0u, http_is_crl_cert_valid(1, 0));
    EXPECT_TRUE(LogHas("crl cert file gsrsaovsslca2018.crl not exist"));
}

TEST_F(CrlChainTest, AFileReadBeforeIsAnsweredFromTheCacheUntilItsFlagIsCleared)
{
    PutCrl(kRootCrlName, Pki::get().rootCrlDer());
    EXPECT_EQ(1u, http_is_crl_cert_valid(0, 0));
    {
        // The map is shared state guarded by this mutex, and t refers into it, so the lock is held
        // while t is used. The block releases it before the next check.
        std::lock_guard<std::recursive_mutex> stLock(g_crlTimeMutex);
        const HttpCrlTime &t = g_crlTimeMap.at(kRootCrlName);
        // The map holds seconds while the clock gives milliseconds, hence the division.
        uint64_t ullNow = KWOS_GetSystemTime() / 1000;
        EXPECT_LE(t.ullLastUpdate, ullNow + 1);
        // 20 days are 1728000 seconds; with a nextUpdate 30 days out this leaves ten days of slack
        // for a test PKI that was not made just now.
        EXPECT_GT(t.ullNextUpdate, ullNow + 20 * 86400);  // 30 days out
    }
    // With the content destroyed, a valid answer can come from nowhere but the cache.
    writeFile(CrlFile(kRootCrlName), "garbage now");
    EXPECT_EQ(1u, http_is_crl_cert_valid(0, 0));
    EXPECT_TRUE(LogHas("tempFileName:root-r3.crl has been read"));
    http_set_crl_read_flag(0, 0, 0);
    EXPECT_EQ(0u, http_is_crl_cert_valid(0, 0));

    // a cached time range that has passed is not taken from the cache
    PutCrl(kRootCrlName, Pki::get().rootCrlDer());
    EXPECT_EQ(1u, http_is_crl_cert_valid(0, 0));
    {
        std::lock_guard<std::recursive_mutex> stLock(g_crlTimeMutex);
        // Both times lie in the first hour of 1970. The read flag stays set, so the passed range
        // alone has to keep the cache from answering.
        g_crlTimeMap[kRootCrlName] = {1000, 2000};
    }
    writeFile(CrlFile(kRootCrlName), "garbage again");
    EXPECT_EQ(0u, http_is_crl_cert_valid(0, 0));
}

TEST_F(CrlChainTest, Setting36MakesEveryFileValidEvenAMissingOne)
{
    ASSERT_EQ(0, YomSetGlobalInt32Cfg(CFG_ID_IGNORE_REVOCATION, 1));
    // No CRL has been written in this test, so the setting alone gives this answer.
    EXPECT_EQ(1u, http_is_crl_cert_valid(0, 0));
    EXPECT_EQ(1u, http_is_pem_chain_valid());
    EXPECT_TRUE(LogHas("cert revoked cfg is set true"));
    // the conversion still needs a real file: no chain comes of it
    writeFile(CrlFile(kRootPemName), "old pem");
    // The stale root PEM is gone afterwards although the conversion failed, so old content cannot
    // pass for a converted level.
    EXPECT_EQ(1u, http_update_crl_pem_file());
    EXPECT_FALSE(Exists(ChainFile()));
    EXPECT_FALSE(Exists(CrlFile(kRootPemName)));
    EXPECT_TRUE(LogHas("convert pem err"));
}

TEST_F(CrlChainTest, RebuildWritesBothLevelsInOrderAndLeavesAnExistingChainAlone)
{
    const Pki &pki = Pki::get();
    PutPkiCrls();
    EXPECT_EQ(0u, http_update_crl_pem_file());
    const std::string strRootPem = readFile(pki.rootCrlPem());
    const std::string strInterPem = readFile(pki.intermediateCrlPem());
    // The chain is the two PEM texts joined byte for byte, root first, with nothing between them.
    EXPECT_EQ(strRootPem + strInterPem, readFile(ChainFile()));
    EXPECT_EQ(strRootPem, readFile(CrlFile(kRootPemName)));
    EXPECT_EQ(strInterPem, readFile(CrlFile(kInterPemName)));
    EXPECT_EQ(1u, http_is_pem_chain_valid());

    // a chain that is there is kept, whatever the level files do
    PutCrl(kInterCrlName, pki.expiredCrlDer());
    // Returns 0 because the chain file exists; the expired intermediate does not count at this
    // point.
    EXPECT_EQ(0u, http_update_crl_pem_file());
    EXPECT_EQ(strRootPem + strInterPem, readFile(ChainFile()));

    // a running download: nothing is rebuilt
    remove(ChainFile().c_str());
    // Level 0 alone is marked as downloading, and that stops the rebuild for both levels. The flag
    // is cleared again below, or the next step would fail for this reason instead of the expired
    // file.
    http_set_crl_download_flag(0, 1);
    EXPECT_EQ(1u, http_update_crl_pem_file());
    EXPECT_FALSE(Exists(ChainFile()));
    EXPECT_TRUE(LogHas("crl cert is downloading"));
    http_set_crl_download_flag(0, 0);

    // an invalid level (read anew, as after a download): no chain
    http_set_crl_read_flag(0, 1, 0);
    EXPECT_EQ(1u, http_update_crl_pem_file());
    EXPECT_FALSE(Exists(ChainFile()));
    EXPECT_TRUE(LogHas("crl cert gsrsaovsslca2018.crl is not valid."));

    // libcurl could not use the chain: it goes and is rebuilt next time
    PutPkiCrls();
    http_set_crl_read_flag(0, 1, 0);
    EXPECT_EQ(0u, http_update_crl_pem_file());
    http_crl_chain_unusable();
    EXPECT_FALSE(Exists(ChainFile()));
    // The level files survive http_crl_chain_unusable, so the chain comes back from them without a
    // new download.
    EXPECT_EQ(0u, http_update_crl_pem_file());
    EXPECT_EQ(strRootPem + strInterPem, readFile(ChainFile()));
}

TEST_F(CrlChainTest, WithoutACrlDirectoryNothingIsFoundAndNothingBuilt)
{
    // Empties the global directly, since the update function refuses an empty directory. SetUp of
    // the next test fills it again.
    g_crlDir[0] = '\0';
    EXPECT_FALSE(http_crl_basic_check());
    EXPECT_EQ(0u, http_is_crl_cert_valid(0, 0));
    EXPECT_EQ(1u, http_update_crl_pem_file());
    http_crl_chain_unusable();
    char acOut[64] = "untouched";
    http_get_crl_pem_abs_path(acOut, sizeof(acOut));
    EXPECT_STREQ("untouched", acOut);
}

// Taking the flag tests and sets it in one step. The winner does not give it back, so threads that
// arrive late lose as well and the count stays at 1 however the eight are scheduled.
TEST_F(CrlChainTest, DownloadFlagIsTakenByOneCallerOnly)
{
    std::atomic<int> iWinners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&iWinners] {
            if (http_try_set_crl_download_flag(1)) {
                iWinners++;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(1, iWinners.load());
    // This call reports a download on either level, while the per-level flag of level 0 stays
    // clear.
    EXPECT_EQ(1u, http_get_crls_download_flag());
    EXPECT_EQ(0u, http_get_crl_download_flag(0));
    http_set_crl_download_flag(1, 0);
    EXPECT_EQ(0u, http_get_crls_download_flag());
}

}  // namespace
