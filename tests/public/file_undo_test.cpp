#include "public/file_undo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "public/domains.h"
#include "public/waf_config.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace pl::pub {
namespace {

using pl::testing::FileMode;
using pl::testing::ReadText;
using pl::testing::WriteText;

class RecordedUndo : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& f : {DomainsFiles().first, DomainsFiles().second})
            WriteText(f, R"([{"name":"other","domains":["o.com"]},{"name":"s","domains":["old.com"]}])");
        for (const auto& f : {SiteConfigFiles().first, SiteConfigFiles().second})
            WriteText(f, R"({"other":{"open":true}})");
        WriteText(kept_, "before", 0640);
    }

    // The files a site creation changes: a new folder and file, a kept file, both entries.
    void ChangeTheFiles() {
        ASSERT_FALSE(common::MkdirAll(dir_));
        WriteText(fresh_, "new");
        WriteText(kept_, "after");
        ASSERT_FALSE(WriteDomain({"new.com"}, "s"));
        ASSERT_FALSE(UpdateSiteConfig([](Json& v) -> Err {
            v["s"] = Json{{"open", false}};
            return {};
        }));
    }

    // A change of the kinds a site creation makes, recorded and then left as a kill leaves it.
    void ChangeAndAbandon() {
        FileUndo undo;
        ASSERT_FALSE(undo.Record(record_));
        EXPECT_FALSE(common::PathExists(record_));  // nothing to undo yet
        undo.SaveDir(dir_);
        EXPECT_EQ(FileMode(record_), 0600u);  // it may hold private keys
        ASSERT_FALSE(undo.Save(fresh_));
        ASSERT_FALSE(undo.Save(kept_));
        ASSERT_FALSE(undo.SaveDomainEntry("s"));
        ASSERT_FALSE(undo.SaveSiteSettingsEntry("s"));
        ASSERT_NO_FATAL_FAILURE(ChangeTheFiles());
        // The record is all that survives a kill: keep a copy before the undo list goes.
        ASSERT_TRUE(common::PathExists(record_));
        std::filesystem::copy_file(record_, record_ + ".kept");
        undo.Forget();
        EXPECT_FALSE(common::PathExists(record_));
        std::filesystem::rename(record_ + ".kept", record_);
    }

    void ExpectAsBefore() {
        EXPECT_FALSE(common::PathExists(fresh_));
        EXPECT_FALSE(common::PathExists(dir_));
        EXPECT_EQ(ReadText(kept_), "before");
        EXPECT_EQ(FileMode(kept_), 0640u);
        EXPECT_EQ(GetDomainEntry("s").value(), std::vector<std::string>{"old.com"});
        EXPECT_EQ(GetDomainEntry("other").value(), std::vector<std::string>{"o.com"});
        auto settings = GetWafSiteConfigRules();
        ASSERT_TRUE(settings.ok());
        EXPECT_EQ(*settings, JsonDecode(R"({"other":{"open":true}})").value());
        EXPECT_FALSE(common::PathExists(record_));
    }

    pl::testing::TempHome home;
    const std::string record_ = home.Home("data/changes/s.json");
    const std::string dir_ = home.Root("/www/palisor/nginx/conf.d/cert/s");
    const std::string fresh_ = dir_ + "/fullchain.pem";
    const std::string kept_ = home.Root("/www/palisor/nginx/conf.d/user/s.conf");
};

TEST_F(RecordedUndo, ARecordLeftByAKillPutsEverythingBack) {
    ASSERT_NO_FATAL_FAILURE(ChangeAndAbandon());
    EXPECT_TRUE(FileUndo::RecordWitness(record_).value().is_null());  // never sealed
    auto undone = FileUndo::RestoreRecord(record_);
    ASSERT_TRUE(undone.ok()) << undone.err().Error();
    EXPECT_TRUE(*undone);
    ExpectAsBefore();
}

// A new site's domains element is taken away again, by the undo list or by a kill's record,
// also when the change ended before writing it: no empty element naming the site is left.
TEST_F(RecordedUndo, ANewSitesDomainsElementGoesWithTheUndo) {
    for (const bool killed : {false, true})
        for (const bool written : {false, true}) {
            SCOPED_TRACE(std::string(killed ? "from the record" : "in memory") + (written ? ", written" : ", not written yet"));
            {
                FileUndo undo;
                ASSERT_FALSE(undo.Record(record_));
                ASSERT_FALSE(undo.SaveDomainEntry("n"));
                if (written) ASSERT_FALSE(WriteDomain({"n.com"}, "n"));
                if (killed) {
                    std::filesystem::copy_file(record_, record_ + ".kept");
                    undo.Forget();
                    std::filesystem::rename(record_ + ".kept", record_);
                } else {
                    undo.Restore();
                }
            }
            if (killed) ASSERT_TRUE(FileUndo::RestoreRecord(record_).ok());
            EXPECT_FALSE(GetDomainEntry("n").ok());
            for (const auto& f : {DomainsFiles().first, DomainsFiles().second})
                EXPECT_EQ(ReadText(f).find("\"n\""), std::string::npos) << ReadText(f);
            EXPECT_EQ(GetDomainEntry("s").value(), std::vector<std::string>{"old.com"});
        }
}

// A shared file that cannot be read when the change starts is no proof that the site has no
// entry: the save fails, so the undo never removes an entry it did not see.
TEST_F(RecordedUndo, AnUnreadableEntryFileFailsTheSave) {
    struct Case {
        const char* name;
        std::pair<std::string, std::string> files;
        Err (FileUndo::*save)(const std::string&);
        std::string good;
        std::function<bool()> has_entry;
    };
    const Case cases[] = {
        {"domains", DomainsFiles(), &FileUndo::SaveDomainEntry,
         R"([{"name":"s","domains":["old.com"]}])", [] { return GetDomainEntry("s").ok(); }},
        {"settings", SiteConfigFiles(), &FileUndo::SaveSiteSettingsEntry, R"({"s":{"open":true}})",
         [] { return !GetWafSiteConfigEntry("s").value().is_null(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : {c.files.first, c.files.second}) WriteText(f, "{\"broken");
        FileUndo undo;
        ASSERT_FALSE(undo.Record(record_));
        EXPECT_TRUE((undo.*c.save)("s"));
        // Readable again by the time the change is taken back: the entry stays.
        for (const auto& f : {c.files.first, c.files.second}) WriteText(f, c.good);
        undo.Restore();
        EXPECT_TRUE(c.has_entry());
    }
}

// Saves held until the seal reach the record in one write, which lists them all; sealing again
// with the same witness writes nothing.
TEST_F(RecordedUndo, HeldSavesAreWrittenOnceAtTheSeal) {
    FileUndo undo;
    ASSERT_FALSE(undo.Record(record_));
    undo.Hold();
    undo.SaveDir(dir_);
    ASSERT_FALSE(undo.Save(fresh_));
    ASSERT_FALSE(undo.Save(kept_));
    ASSERT_FALSE(undo.SaveDomainEntry("s"));
    ASSERT_FALSE(undo.SaveSiteSettingsEntry("s"));
    EXPECT_FALSE(common::PathExists(record_));
    ASSERT_FALSE(undo.Seal(Json{{"site_id", "s"}}));
    struct stat sealed {};
    ASSERT_EQ(stat(record_.c_str(), &sealed), 0);
    EXPECT_EQ(FileMode(record_), 0600u);
    ASSERT_FALSE(undo.Seal(Json{{"site_id", "s"}}));
    struct stat again {};
    ASSERT_EQ(stat(record_.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, sealed.st_ino);
    ASSERT_FALSE(undo.Seal(Json{{"site_id", "s"}, {"status", 0}}));
    EXPECT_EQ(FileUndo::RecordWitness(record_).value(), (Json{{"site_id", "s"}, {"status", 0}}));

    ASSERT_NO_FATAL_FAILURE(ChangeTheFiles());
    // A kill now: the record alone puts everything back.
    std::filesystem::copy_file(record_, record_ + ".kept");
    undo.Forget();
    std::filesystem::rename(record_ + ".kept", record_);
    auto undone = FileUndo::RestoreRecord(record_);
    ASSERT_TRUE(undone.ok()) << undone.err().Error();
    ExpectAsBefore();
}

TEST_F(RecordedUndo, SealingKeepsTheWitnessAndAnOpenListIsUndoneWhenDropped) {
    {
        FileUndo undo;
        ASSERT_FALSE(undo.Record(record_));
        ASSERT_FALSE(undo.Save(kept_));
        WriteText(kept_, "after");
        ASSERT_FALSE(undo.Seal(Json{{"site_id", "s"}, {"status", 1}}));
        EXPECT_EQ(FileUndo::RecordWitness(record_).value(), (Json{{"site_id", "s"}, {"status", 1}}));
        // Neither restored nor kept (a step threw): going out of scope takes it back.
    }
    EXPECT_EQ(ReadText(kept_), "before");
    EXPECT_FALSE(common::PathExists(record_));

    WriteText(record_, "{\"items\":[{\"kind\":\"other\",\"path\":\"x\"}]}");
    EXPECT_FALSE(FileUndo::RestoreRecord(record_).ok());
    EXPECT_TRUE(common::PathExists(record_));  // kept for a look, not half applied
}

// What a start reads of a record to settle it: a deletion's seal with no row is a seal (a row that
// is gone keeps the change), the work named for after the commit comes back, and saves written
// without a witness leave a record that is not sealed (a start undoes it).
TEST_F(RecordedUndo, RecordFactsTellADeletionsSealFromNoSeal) {
    struct Case {
        const char* what;
        std::function<Err(FileUndo&)> close;
        bool sealed;
        std::string then;
    } cases[] = {
        {"sealed with no row", [](FileUndo& u) { return u.Seal(Json(nullptr)); }, true, "delete_site"},
        {"flushed", [](FileUndo& u) { return u.Flush(); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileUndo undo;
        ASSERT_FALSE(undo.Record(record_));
        undo.Hold();
        if (!c.then.empty()) undo.Then(c.then);
        ASSERT_FALSE(undo.Save(kept_));
        EXPECT_FALSE(common::PathExists(record_));
        ASSERT_FALSE(c.close(undo));
        auto facts = FileUndo::ReadRecordFacts(record_);
        ASSERT_TRUE(facts.ok()) << facts.err().Error();
        EXPECT_EQ(facts->sealed, c.sealed);
        EXPECT_TRUE(facts->witness.is_null());
        EXPECT_EQ(facts->then, c.then);
        // Left for a start to decide: the record stays, the list is let go.
        undo.Leave();
        EXPECT_TRUE(common::PathExists(record_));
        ASSERT_TRUE(FileUndo::RestoreRecord(record_).ok());
    }
}

}  // namespace
}  // namespace pl::pub
