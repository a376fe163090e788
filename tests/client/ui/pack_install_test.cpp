/* Installing the shipped emoji packs into an account: the own pack once,
 * the second pack again when its shipped manifest changes, hostile page
 * names refused before anything is copied, a missing page leaving no
 * manifest, a pack copied whole or not at all, a damaged cache repaired
 * from the shipped copy, and an installed pack that opens. */
#include "pack_install.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "fault_shim.h"
#include "log_support.h"
#include "pack_store.h"
#include "test_support.h"
#include "tiny_pack.h"

namespace {

using testsupport::file_exists;
using testsupport::kTinyPackPage;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::TinyPack;
using testsupport::write_file;
using testsupport::write_tiny_pack;

class PackInstall : public testsupport::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        data = tmp.file("DATA");
        account = tmp.file("account");
        ASSERT_EQ(0, mkdir(data.c_str(), 0700));
        ASSERT_EQ(0, mkdir(account.c_str(), 0700));
        own_cache = account + "/emoji-cache";
        second_cache = own_cache + "-noto";
    }
    int install(int *own, int *second) { return emoji_packs_install(data.c_str(), account.c_str(), own, second); }
    TempDir tmp;
    std::string data, account, own_cache, second_cache;
};

TEST_F(PackInstall, TheOwnPackIsInstalledOnce) {
    int own = 0, second = 0;
    EXPECT_EQ(0, install(&own, &second));
    EXPECT_EQ(PACK_INSTALL_NOT_SHIPPED, own);
    EXPECT_EQ(PACK_INSTALL_NOT_SHIPPED, second);
    EXPECT_FALSE(file_exists(own_cache));

    ASSERT_TRUE(write_tiny_pack(data + "/emoji-pack"));
    EXPECT_EQ(0, install(&own, &second));
    EXPECT_EQ(PACK_INSTALL_DONE, own);
    const std::string installed = read_file(own_cache + "/pack");
    EXPECT_EQ(read_file(data + "/emoji-pack/pack"), installed);
    EXPECT_EQ(read_file(data + "/emoji-pack/pages/smileys.png"), read_file(own_cache + "/pages/smileys.png"));
    struct stat st;
    ASSERT_EQ(0, stat(own_cache.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    /* A newer shipped pack does not replace the account's own. */
    TinyPack newer;
    newer.version = 2;
    newer.colours = 1;
    ASSERT_TRUE(write_tiny_pack(data + "/emoji-pack", newer));
    EXPECT_EQ(0, install(&own, &second));
    EXPECT_EQ(PACK_INSTALL_PRESENT, own);
    EXPECT_EQ(installed, read_file(own_cache + "/pack"));

    emoji_pack *pack = pack_open(own_cache.c_str());
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(1, pack_version(pack));
    for (const char *name : {"grin", "thumbsup", "heart"})
        EXPECT_NE(pack_lookup(pack, name), nullptr) << name;
    pack_free(pack);
}

TEST_F(PackInstall, TheSecondPackIsReplacedWhenItsManifestChanges) {
    int own = 0, second = 0;
    ASSERT_TRUE(write_tiny_pack(data + "/emoji-noto", TinyPack{1, "noto-1.png", 1}));
    EXPECT_EQ(0, install(&own, &second));
    EXPECT_EQ(PACK_INSTALL_DONE, second);
    EXPECT_EQ(0, install(&own, &second));
    EXPECT_EQ(PACK_INSTALL_PRESENT, second);

    ASSERT_TRUE(write_tiny_pack(data + "/emoji-noto", TinyPack{2, "noto-2.png", 0}));
    EXPECT_EQ(0, install(&own, &second));
    EXPECT_EQ(PACK_INSTALL_DONE, second);
    EXPECT_EQ(read_file(data + "/emoji-noto/pack"), read_file(second_cache + "/pack"));
    emoji_pack *pack = pack_open(second_cache.c_str());
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(2, pack_version(pack));
    uint8_t *page = nullptr;
    size_t len = 0;
    EXPECT_EQ(0, pack_read_page(pack, "noto-2.png", &page, &len)); /* copied and matching its digest */
    free(page);
    pack_free(pack);

    /* A broken shipped update keeps the installed pack as it was. */
    const std::string before = read_file(second_cache + "/pack");
    ASSERT_TRUE(write_tiny_pack(data + "/emoji-noto", TinyPack{3, "..", 0}));
    EXPECT_EQ(PACK_INSTALL_ERR_MANIFEST, install(&own, &second));
    EXPECT_EQ(before, read_file(second_cache + "/pack"));
    EXPECT_TRUE(logged("emoji pack emoji-noto not installed"));
}

TEST_F(PackInstall, AHostilePageNameStopsTheInstallBeforeAnyCopy) {
    /* What "../../x.png" would reach from the shipped pages. */
    ASSERT_TRUE(write_file(data + "/x.png", testsupport::tiny_pack_png(0)));
    for (const char *page : {"", ".", "..", "...", "a/b", "../../x.png", "a\\b.png", "x.png/", "/etc/passwd"}) {
        std::string src = data + "/emoji-pack";
        ASSERT_TRUE(write_tiny_pack(src, TinyPack{1, page, 0})) << page;
        /* A real page under a harmless name, so only the name is at fault. */
        ASSERT_TRUE(write_file(src + "/pages/b", "x"));
        int own = 0;
        EXPECT_EQ(PACK_INSTALL_ERR_MANIFEST, install(&own, nullptr)) << page;
        EXPECT_EQ(PACK_INSTALL_ERR_MANIFEST, own) << page;
        EXPECT_FALSE(file_exists(own_cache + "/pack")) << page;
        EXPECT_FALSE(file_exists(own_cache + "/x.png")) << page;
        EXPECT_FALSE(file_exists(account + "/x.png")) << page;
        EXPECT_FALSE(file_exists(own_cache + "/pages/b")) << page;
    }
}

TEST_F(PackInstall, AMissingPageLeavesNoManifestAndIsTriedAgain) {
    std::string src = data + "/emoji-pack";
    ASSERT_TRUE(write_tiny_pack(src));
    ASSERT_EQ(0, unlink((src + "/pages/smileys.png").c_str()));
    int own = 0;
    EXPECT_EQ(PACK_INSTALL_ERR_PAGE, install(&own, nullptr));
    EXPECT_FALSE(file_exists(own_cache + "/pack"));
    ASSERT_TRUE(write_tiny_pack(src));
    EXPECT_EQ(0, install(&own, nullptr));
    EXPECT_EQ(PACK_INSTALL_DONE, own);
    EXPECT_TRUE(file_exists(own_cache + "/pack"));

    /* A shipped manifest that is a directory, not a file. */
    ASSERT_EQ(0, mkdir((data + "/emoji-noto").c_str(), 0700));
    ASSERT_EQ(0, mkdir((data + "/emoji-noto/pack").c_str(), 0700));
    int second = 0;
    EXPECT_EQ(PACK_INSTALL_ERR_SOURCE, install(nullptr, &second));
    EXPECT_EQ(PACK_INSTALL_ERR_SOURCE, second);
}

/* A page of an installed pack that is damaged or gone is restored from
 * the shipped copy at the next install, whether the pack is the shipped
 * one or not replaced; a manifest that no longer loads is installed again. */
TEST_F(PackInstall, ADamagedCacheIsRepairedFromTheShippedCopy) {
    ASSERT_TRUE(write_tiny_pack(data + "/emoji-pack"));
    ASSERT_TRUE(write_tiny_pack(data + "/emoji-noto", TinyPack{1, "noto-1.png", 1}));
    int own = 0, second = 0;
    ASSERT_EQ(0, install(&own, &second));
    const std::string page = own_cache + "/pages/smileys.png", noto = second_cache + "/pages/noto-1.png";
    const std::string good = read_file(page), good_noto = read_file(noto);
    struct Case {
        const char *what;
        std::function<void()> harm;
    } cases[] = {
        {"a page flipped",
         [&] {
             std::string b = good;
             b[b.size() / 2] ^= 0x40;
             ASSERT_TRUE(write_file(page, b));
             std::string n = good_noto;
             n[n.size() / 2] ^= 0x40;
             ASSERT_TRUE(write_file(noto, n));
         }},
        {"a page zeroed", [&] { ASSERT_TRUE(write_file(page, std::string(good.size(), '\0'))); }},
        {"a page gone", [&] { ASSERT_EQ(0, unlink(page.c_str())); }},
        {"the manifest cut short",
         [&] {
             const std::string m = read_file(own_cache + "/pack");
             ASSERT_TRUE(write_file(own_cache + "/pack", m.substr(0, m.size() / 3)));
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        k.harm();
        EXPECT_EQ(0, install(&own, &second));
        EXPECT_EQ(good, read_file(page));
        EXPECT_EQ(good_noto, read_file(noto));
        emoji_pack *pack = pack_open(own_cache.c_str());
        ASSERT_NE(pack, nullptr);
        uint8_t *image = nullptr;
        size_t len = 0;
        EXPECT_EQ(0, pack_read_page(pack, kTinyPackPage, &image, &len));
        free(image);
        pack_free(pack);
    }
}

/* The disk fills while a pack is copied: nothing of it stays (no page,
 * no manifest), the next sign-in finds no leftover and tries again, and
 * once there is room the pack is copied whole. A copy that an install left
 * beside the cache (a kill) is removed at the next. */
TEST_F(PackInstall, APackIsCopiedWholeOrNotAtAll) {
    ASSERT_TRUE(write_tiny_pack(data + "/emoji-pack"));
    int own = 0;
    fault::writes_fail(account.c_str(), ENOSPC);
    EXPECT_EQ(PACK_INSTALL_ERR_WRITE, install(&own, nullptr));
    EXPECT_GT(fault::writes_failed(), 0);
    fault::writes_work();
    EXPECT_FALSE(file_exists(own_cache + "/pack"));
    EXPECT_FALSE(file_exists(own_cache + "/pages/" + kTinyPackPage));
    EXPECT_FALSE(file_exists(own_cache + ".new"));

    /* a kill in the middle of a copy */
    ASSERT_EQ(0, mkdir((own_cache + ".new").c_str(), 0700));
    ASSERT_TRUE(write_file(own_cache + ".new/half", std::string(1000, 'x')));
    EXPECT_EQ(0, install(&own, nullptr));
    EXPECT_EQ(PACK_INSTALL_DONE, own);
    EXPECT_FALSE(file_exists(own_cache + ".new"));
    EXPECT_EQ(read_file(data + "/emoji-pack/pack"), read_file(own_cache + "/pack"));
    EXPECT_EQ(read_file(data + "/emoji-pack/pages/" + kTinyPackPage), read_file(own_cache + "/pages/" + kTinyPackPage));

    /* a second pack replaced while the disk is full stays as it was */
    ASSERT_TRUE(write_tiny_pack(data + "/emoji-noto", TinyPack{1, "noto-1.png", 1}));
    int second = 0;
    ASSERT_EQ(0, install(&own, &second));
    const std::string before = read_file(second_cache + "/pack");
    ASSERT_TRUE(write_tiny_pack(data + "/emoji-noto", TinyPack{2, "noto-2.png", 1}));
    fault::writes_fail(account.c_str(), ENOSPC);
    EXPECT_EQ(PACK_INSTALL_ERR_WRITE, install(&own, &second));
    fault::writes_work();
    EXPECT_EQ(before, read_file(second_cache + "/pack"));
    EXPECT_TRUE(file_exists(second_cache + "/pages/noto-1.png"));
    EXPECT_FALSE(file_exists(second_cache + ".new"));
    emoji_pack *pack = pack_open(second_cache.c_str());
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(1, pack_version(pack));
    pack_free(pack);
}

TEST_F(PackInstall, ArgumentsAndTexts) {
    EXPECT_EQ(PACK_INSTALL_ERR_ARG, emoji_pack_install(nullptr, "emoji-pack", own_cache.c_str(), 0));
    EXPECT_EQ(PACK_INSTALL_ERR_ARG, emoji_pack_install(data.c_str(), "", own_cache.c_str(), 0));
    EXPECT_EQ(PACK_INSTALL_ERR_ARG, emoji_pack_install(data.c_str(), "emoji-pack", "", 0));
    EXPECT_EQ(PACK_INSTALL_ERR_ARG, emoji_pack_install(data.c_str(), "emoji-pack", std::string(1400, 'd').c_str(), 0));
    int own = 7, second = 7;
    EXPECT_EQ(PACK_INSTALL_ERR_ARG, emoji_packs_install(data.c_str(), nullptr, &own, &second));
    EXPECT_EQ(PACK_INSTALL_ERR_ARG, own);
    EXPECT_EQ(PACK_INSTALL_ERR_ARG, second);
    EXPECT_EQ(PACK_INSTALL_ERR_ARG, emoji_packs_install(data.c_str(), std::string(1100, 'a').c_str(), &own, &second));
    for (int code = -6; code <= 2; code++)
        EXPECT_STRNE("unknown result", emoji_pack_install_text(code)) << code;
    EXPECT_STREQ("unknown result", emoji_pack_install_text(-99));
}

}  // namespace
