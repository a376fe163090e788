/* The command line: a table of arguments and what the program takes from
 * them. Pure parsing: no display. */
#include <gtest/gtest.h>
#include <limits.h>

#include <list>
#include <string>
#include <vector>

#include "app_options.h"

namespace {

/* The options point into the argument vector, which must outlive them:
 * every parse keeps its arguments until the program ends. */
app_options parse(std::vector<std::string> args) {
    static std::list<std::vector<std::string>> kept;
    args.insert(args.begin(), "kestrune");
    kept.push_back(std::move(args));
    std::vector<char *> argv;
    for (std::string &a : kept.back())
        argv.push_back(a.data());
    app_options opt;
    app_options_parse(&opt, (int)argv.size(), argv.data());
    return opt;
}

TEST(AppOptions, Defaults) {
    app_options opt = parse({});
    EXPECT_EQ(opt.info, APP_INFO_NONE);
    EXPECT_EQ(opt.host, nullptr);
    EXPECT_EQ(opt.theme, -1);
    EXPECT_EQ(opt.win_w, 860);
    EXPECT_EQ(opt.win_h, 620);
    EXPECT_EQ(opt.inst, -1);
    EXPECT_EQ(opt.pick, 0);
    EXPECT_EQ(opt.shot_frames, 0);
    EXPECT_EQ(opt.screenshot, nullptr);
    app_options_parse(&opt, 0, nullptr);
    EXPECT_EQ(opt.win_w, 860);
    app_options_parse(nullptr, 0, nullptr); /* nothing to fill: nothing happens */
}

TEST(AppOptions, WindowSize) {
    struct Case {
        const char *value;
        int w, h;
    } cases[] = {
        {"1024x768", 1024, 768},
        {"199x600", 860, 620},
        {"800x4097", 860, 620},
        {"4096x200", 4096, 200},
        {"200x4096", 200, 4096},
        {"800", 860, 620},
        {"x600", 860, 620},
        {"800x", 860, 620},
        {"800X600", 860, 620},
        {"800x600junk", 800, 600},
        {"99999999999999999999x600", 860, 620},
        {"-800x600", 860, 620},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        app_options opt = parse({"--winsize", c.value});
        EXPECT_EQ(opt.win_w, c.w);
        EXPECT_EQ(opt.win_h, c.h);
    }
}

TEST(AppOptions, Theme) {
    struct Case {
        const char *value;
        int theme;
    } cases[] = {
        {"0", 0},
        {"6", 6},
        {"7", -1},
        {"-1", -1},
        {"3abc", 3},
        {"abc", 0} /* no number reads 0 */,
        {"99999999999999999999", -1},
        {"-99999999999999999999", -1},
        {"4294967297", -1},
        {" 2", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse({"--theme", c.value}).theme, c.theme);
    }
}

TEST(AppOptions, NumbersAreClampedNotOverflowed) {
    EXPECT_EQ(parse({"--pick", "40"}).pick, 12);
    EXPECT_EQ(parse({"--pick", "-3"}).pick, 0);
    EXPECT_EQ(parse({"--pick", "5"}).pick, 5);
    EXPECT_EQ(parse({"--pick", "99999999999999999999"}).pick, 12);
    EXPECT_EQ(parse({"--shot-frames", "99999999999999999999"}).shot_frames, INT32_MAX);
    EXPECT_EQ(parse({"--shot-frames", "2147483648"}).shot_frames, INT32_MAX);
    EXPECT_EQ(parse({"--shot-frames", "-2147483649"}).shot_frames, INT32_MIN);
    EXPECT_EQ(parse({"--shot-frames", "none"}).shot_frames, 0);
    EXPECT_EQ(parse({"--inst", "3"}).inst, 3);
    EXPECT_EQ(parse({"--inst", "x"}).inst, 0);
    EXPECT_FLOAT_EQ(parse({"--list-scroll", "12.5"}).list_scroll, 12.5f);
    EXPECT_FLOAT_EQ(parse({"--list-scroll", "nan"}).list_scroll, 0.0f);
    EXPECT_FLOAT_EQ(parse({"--list-scroll", "1e400"}).list_scroll, 0.0f);
    EXPECT_EQ(app_option_int(nullptr, 1, 5), 1);
}

TEST(AppOptions, ValuesFlagsAndTheLaterCopy) {
    app_options opt = parse({"--host",      "a:1",           "--user",       "ann",        "--pass",
                             "pw",          "--data",        "/tmp/d",       "--register", "--autoconnect",
                             "--goto",      "recover",       "--screenshot", "s.png",      "--status",
                             "hello",       "--chat",        "bob",          "--say",      "hi",
                             "--sticker",   "wave",          "--attach",     "f.txt",      "--verify",
                             "--groupinfo", "--makegroup",   "b,c,",         "--invite",   "--search",
                             "q",           "--selftest-md", "--host",       "b:2"});
    EXPECT_STREQ(opt.host, "b:2"); /* the later copy wins */
    EXPECT_STREQ(opt.user, "ann");
    EXPECT_STREQ(opt.pass, "pw");
    EXPECT_STREQ(opt.data, "/tmp/d");
    EXPECT_EQ(opt.register_account, 1);
    EXPECT_EQ(opt.autoconnect, 1);
    EXPECT_STREQ(opt.go_to, "recover");
    EXPECT_STREQ(opt.screenshot, "s.png");
    EXPECT_STREQ(opt.status, "hello");
    EXPECT_STREQ(opt.chat, "bob");
    EXPECT_STREQ(opt.say, "hi");
    EXPECT_STREQ(opt.sticker, "wave");
    EXPECT_STREQ(opt.attach, "f.txt");
    EXPECT_EQ(opt.verify, 1);
    EXPECT_EQ(opt.groupinfo, 1);
    EXPECT_STREQ(opt.makegroup, "b,c,");
    EXPECT_EQ(opt.invite, 1);
    EXPECT_STREQ(opt.search, "q");
    EXPECT_EQ(opt.selftest_md, 1);
    /* A later out-of-range theme drops an earlier valid one. */
    EXPECT_EQ(parse({"--theme", "2", "--theme", "9"}).theme, -1);
}

TEST(AppOptions, UnknownArgumentsAndMissingValues) {
    app_options opt = parse({"--frobnicate", "stray", "-v", "--user"});
    EXPECT_EQ(opt.user, nullptr); /* its value is missing: ignored */
    EXPECT_EQ(opt.info, APP_INFO_NONE);
    /* A value is taken whole, even when it looks like an option. */
    opt = parse({"--user", "--register"});
    EXPECT_STREQ(opt.user, "--register");
    EXPECT_EQ(opt.register_account, 0);
    /* Names are compared whole. */
    opt = parse({"--hostname", "x", "--host=y"});
    EXPECT_EQ(opt.host, nullptr);
}

TEST(AppOptions, HelpAndVersion) {
    EXPECT_EQ(parse({"--help"}).info, APP_INFO_HELP);
    EXPECT_EQ(parse({"-h"}).info, APP_INFO_HELP);
    EXPECT_EQ(parse({"--version"}).info, APP_INFO_VERSION);
    EXPECT_EQ(parse({"--version", "--help"}).info, APP_INFO_VERSION);
    EXPECT_EQ(parse({"--data", "--help"}).info, APP_INFO_NONE);
}

}  // namespace
