/*
 * Sends replies into a recording writer and compares status, headers and body byte for byte, so
 * the exact wire form of JSON, HTML and download replies is pinned down. A JSON reply takes its
 * texts from the panel language stored in a config file, so those tests first set up a temporary
 * home. Downloads learn the requested byte range from the request held by the logging writer
 * around the recorder, and answer with the whole file when written to a bare one. The last tests
 * wrap the recorder in the gzip and logging writers to see what they change, count and pass on.
 */
#include "core/response.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "core/common/clock.h"
#include "core/common/common.h"
#include "core/common/fsutil.h"
#include "core/common/json.h"
#include "core/common/record.h"
#include "core/config.h"
#include "support/gunzip.h"
#include "support/recording_writer.h"
#include "support/temp_home.h"

namespace pl::core {
namespace {

using pl::testing::RecordingWriter;

// Its fields come out in the order given to PL_RECORD, x before label, whereas the keys of a plain
// Json object are sorted.
struct Point {
    int64_t x = 0;
    std::string label;
    PL_RECORD(Point, PL_FIELD(x, "x"), PL_FIELD(label, "label"))
};

// Returns void because the ASSERT macros need it; a failed assertion leaves this helper but does
// not stop the test that called it. The paths are relative, so a TempHome must exist first.
void SetLanguage(const char* lang) {
    Json cfg = Json::object();
    cfg["language"] = lang;
    ASSERT_FALSE(common::MkdirAll(common::AbsPath("./config")));
    ASSERT_FALSE(Wconfigfile("./config/sysconfig.json", cfg));
}

TEST(JsonReply, BodyFieldOrderEscapesAndStatus) {
    pl::testing::TempHome home;
    Json v = Json::object();
    // Set in the order b, a, but expected as a, b in the body.
    v["b"] = 1;
    v["a"] = "<x>&";
    auto reply = Success(v);
    RecordingWriter w;
    ASSERT_FALSE(reply->WriteResponse(w, reply->StatusCode()));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // The nonce changes with the clock, so it is taken from the reply itself and compared with the
    // current time separately, allowing two seconds. The closing newline is part of the body.
    EXPECT_EQ(w.body, R"({"code":0,"res":{"a":"\u003cx\u003e\u0026","b":1},"nonce":)" +
                          std::to_string(reply->Nonce) + "}\n");
    EXPECT_NEAR(static_cast<double>(reply->Nonce), static_cast<double>(clock::Unix()), 2);

    auto fail = Fail(Point{3, "p"});
    EXPECT_EQ(fail->Code, -1);
    EXPECT_EQ(fail->StatusCode(), 400);
    EXPECT_EQ(JsonDump(fail->Res()), R"({"x":3,"label":"p"})");
    // SetCode hands the reply back, which lets a handler change the code in its return statement.
    EXPECT_EQ(fail->SetCode(7)->Code, 7);
}

// A result written when the reply is sent goes out in pieces, the same bytes as its value would
// give, and reads back as that value.
TEST(JsonReply, AWrittenResultIsSentInPiecesAndReadsBack) {
    pl::testing::TempHome home;
    const int kRows = 20000;
    // Appends one row at a time and calls spill after it, which gives the sender a chance to pass
    // on what has gathered. An error from spill must end the loop, since nobody is left to read
    // the rest.
    auto writer = [](std::string& out, const std::function<Err()>& spill) -> Err {
        out += '[';
        for (int i = 0; i < kRows; ++i) {
            if (i) out += ',';
            out += "{\"n\":" + std::to_string(i) + ",\"t\":\"\\u003c\"}";
            if (Err e = spill()) return e;
        }
        out += ']';
        return {};
    };
    Json value = Json::array();
    for (int i = 0; i < kRows; ++i) value.push_back(Json{{"n", i}, {"t", "<"}});

    // The rows come to about 489,000 bytes, so one single write would break the limit of 204,800
    // below; together the two counters show that the body really went out in parts.
    struct CountingWriter : pl::testing::RecordingWriter {
        int writes = 0;
        size_t largest = 0;
        Err Write(std::string_view b) override {
            ++writes;
            largest = std::max(largest, b.size());
            return RecordingWriter::Write(b);
        }
    };
    auto reply = SuccessWritten(writer);
    CountingWriter w;
    ASSERT_FALSE(reply->WriteResponse(w, reply->StatusCode()));
    EXPECT_EQ(w.status, 200);
    const std::string whole = R"({"code":0,"res":)" + JsonDump(value) + R"(,"nonce":)" + std::to_string(reply->Nonce) + "}\n";
    EXPECT_EQ(w.body, whole);
    EXPECT_GT(w.writes, 5);
    EXPECT_LT(w.largest, 200u * 1024);
    // Asked for after the sending, so a written result can still be read once its bytes have gone
    // out.
    EXPECT_EQ(reply->Body().value(), whole);
    EXPECT_EQ(reply->Res(), value);
    EXPECT_EQ(reply->Res()[5]["t"], "<");

    // A writer that fails leaves its error.
    auto broken = SuccessWritten([](std::string&, const std::function<Err()>&) { return Err("no"); });
    pl::testing::RecordingWriter bw;
    EXPECT_TRUE(broken->WriteResponse(bw, 200));
}

TEST(JsonReply, EnglishPanelReplacesDoubleByteTexts) {
    pl::testing::TempHome home;
    struct Case {
        const char* lang;
        JsonResponsePtr reply;
        Json want;
    };
    SetLanguage("en");
    // The replies are built here while the language is English but compared only after the switch
    // to CN below. They must still say "Success" or "Fail", so the text is settled when the reply
    // is built, not when it is read.
    std::vector<Case> english = {
        {"EN", Success("保存成功"), "Success"},
        {"EN", Success("saved"), "saved"},
        {"EN", Fail("保存失败"), "Fail"},
        {"EN", Fail(Err("数据库错误")), "Fail"},
        {"EN", Fail(Err("disk full")), "disk full"},
        {"EN", Fail(12), 12},
        {"EN", Success(Err("中文错误")), "中文错误"},  // only texts are replaced on success
    };
    SetLanguage("CN");
    std::vector<Case> chinese = {
        {"CN", Success("保存成功"), "保存成功"},
        {"CN", Fail(Err("数据库错误")), "数据库错误"},
    };
    for (auto* list : {&english, &chinese})
        for (const auto& c : *list) EXPECT_EQ(c.reply->Res(), c.want) << c.lang << " " << JsonDump(c.want);
}

TEST(JsonReply, ReplyOfReplyAndByteStrings) {
    pl::testing::TempHome home;
    // Wrapping a reply gives back the same object, so a handler can pass on another's result. Code
    // 5 and the success status 200 both survive the call to Fail.
    auto inner = Success("x");
    inner->SetCode(5);
    EXPECT_EQ(Fail(inner), inner);
    EXPECT_EQ(Fail(inner)->Code, 5);
    EXPECT_EQ(Fail(inner)->StatusCode(), 200);

    Json v = Json::object();
    // JSON has no type for bytes, so they are turned into texts, also inside nested lists.
    v["raw"] = Json::binary({'a', 'b', 'c'});
    v["list"] = Json::array({Json::binary({'x'})});
    auto reply = Success(v);
    EXPECT_EQ(reply->Res()["raw"], "abc");
    EXPECT_EQ(reply->Res()["list"][0], "x");
    EXPECT_TRUE(v["raw"].is_binary());  // the caller's value is copied, not changed
}

TEST(HtmlReply, WritesPageWithStatus) {
    RecordingWriter w;
    ASSERT_FALSE(HtmlResponse("<p>hi</p>").WriteResponse(w, 403));
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body, "<p>hi</p>");
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Byte i is 'a' + i % 26, for example 'g' at 500, so a body cut at a wrong offset differs
        // unless the offset is out by a multiple of 26.
        for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
        path = home.Home("report.bin");
        ASSERT_FALSE(common::WriteFileAtomic(path, content));
    }
    // Writes the file download for a request with the given Range header.
    RecordingWriter Send(const std::string& range) {
        // WriteResponse is given 200 in every case; the download itself turns that into 206 or
        // 416. The checks are EXPECT because a function that returns a value cannot use ASSERT.
        Request r;
        r.method = "GET";
        if (!range.empty()) r.headers.Set("Range", range);
        RecordingWriter w;
        // WriteResponse has no request parameter, so this wrapper is the way the Range header
        // reaches the download.
        LoggingResponseWriter lw(w, r);
        auto d = DownloadFile(path, "");
        EXPECT_TRUE(d.ok());
        EXPECT_FALSE(d.value()->WriteResponse(lw, 200));
        return w;
    }
    pl::testing::TempHome home;
    std::string content, path;
};

TEST_F(DownloadTest, ByteRanges) {
    // Both ends of a range are included: 0-499 is 500 bytes, 10-10 is one. A header with another
    // unit or without a dash is ignored and the whole file is sent with 200. The from and count
    // fields name the part of content expected as the body.
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        size_t from, count;
    } cases[] = {
        {"", 200, "", 0, 1000},
        {"bytes=0-499", 206, "bytes 0-499/1000", 0, 500},
        {"bytes=500-", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=-100", 206, "bytes 0-100/1000", 0, 101},  // an empty start counts as 0
        {" bytes=10-10 ", 206, "bytes 10-10/1000", 10, 1},
        {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},  // the end stops at the file's end
        {"items=0-10", 200, "", 0, 1000},
        {"bytes=5", 200, "", 0, 1000},
    };
    for (const auto& c : cases) {
        auto w = Send(c.range);
        EXPECT_EQ(w.status, c.status) << c.range;
        EXPECT_EQ(w.headers.Get("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(c.count)) << c.range;
        // Sent with whole files too, so a client learns that it may ask for ranges.
        EXPECT_EQ(w.headers.Get("Accept-Ranges"), "bytes");
        EXPECT_EQ(w.body, content.substr(c.from, c.count)) << c.range;
    }
}

TEST_F(DownloadTest, RangesOutsideTheFileAreRefused) {
    // In turn: a start behind the end, a start just past the last byte 999, a range wholly
    // outside, and an end that is no number. These have the right form but cannot be served,
    // unlike "bytes=5", which is ignored.
    for (const char* range : {"bytes=600-100", "bytes=1000-", "bytes=5000-6000", "bytes=500-abc"}) {
        auto w = Send(range);
        EXPECT_EQ(w.status, 416) << range;
        EXPECT_EQ(w.headers.Get("Content-Range"), "bytes */1000") << range;
        EXPECT_FALSE(w.headers.Has("Content-Length")) << range;
        EXPECT_EQ(w.body, "") << range;
    }
}

TEST_F(DownloadTest, HeadersNameAndSpecialCases) {
    // In the header the space becomes a plus sign and the two Chinese characters become their six
    // UTF-8 bytes in percent form.
    auto d = DownloadFile(path, "my report 报表.csv");
    ASSERT_TRUE(d.ok());
    RecordingWriter w;
    ASSERT_FALSE(d.value()->WriteResponse(w, 200));  // not the recording writer: no ranges
    EXPECT_EQ(w.headers.Get("Content-Disposition"), "attachment;filename=my+report+%E6%8A%A5%E8%A1%A8.csv");
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(w.headers.Get("Content-Description"), "File Transfer");
    EXPECT_EQ(w.headers.Get("Expires"), "0");
    EXPECT_EQ(w.headers.Get("Cache-Control"), "must-revalidate");
    EXPECT_EQ(w.headers.Get("Pragma"), "Public");
    EXPECT_EQ(w.body, content);
    // Without a name of its own the download takes the last part of the path.
    EXPECT_EQ(DownloadFile(path).value()->Filename, "report.bin");

    // An empty file: no range headers, no body.
    const std::string empty = home.Home("empty.txt");
    ASSERT_FALSE(common::WriteFileAtomic(empty, ""));
    RecordingWriter we;
    ASSERT_FALSE(DownloadFile(empty).value()->WriteResponse(we, 200));
    EXPECT_FALSE(we.headers.Has("Accept-Ranges"));
    EXPECT_FALSE(we.headers.Has("Content-Length"));
    EXPECT_EQ(we.body, "");

    // Bytes in memory ignore a Range header.
    Request r;
    r.headers.Set("Range", "bytes=0-1");
    RecordingWriter wm;
    LoggingResponseWriter lw(wm, r);
    ASSERT_FALSE(Download("a.txt", "hello world")->WriteResponse(lw, 200));
    EXPECT_EQ(wm.status, 200);
    EXPECT_EQ(wm.body, "hello world");

    // No handler: nothing written.
    RecordingWriter wn;
    // The missing handler must be noticed before the first header is set, so that the caller can
    // still send an error reply on the same writer.
    auto bare = CreateDownloadResponse("x", 3, nullptr);
    auto err = bare->WriteResponse(wn, 200);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Error(), "处理函数未设置");
    EXPECT_EQ(wn.header_calls, 0);
    EXPECT_TRUE(wn.headers.empty());

    // The failure shows when the download is made, before any reply has begun.
    EXPECT_FALSE(DownloadFile(home.Home("missing.bin")).ok());
}

// Only the regular file itself: a link in its place, a pipe (whose open would wait for a
// writer) or a folder are refused.
TEST_F(DownloadTest, OnlyARegularFileIsSent) {
    const std::string secret = home.Home("secret.txt");
    ASSERT_FALSE(common::WriteFileAtomic(secret, "secret"));
    // The link points to a file that is accepted under its own name at the end of the test, so the
    // refusal is due to the link alone.
    ASSERT_EQ(symlink(secret.c_str(), home.Home("link.txt").c_str()), 0);
    ASSERT_EQ(mkfifo(home.Home("pipe").c_str(), 0600), 0);
    for (const char* name : {"link.txt", "pipe", "."}) EXPECT_FALSE(DownloadFile(home.Home(name)).ok()) << name;
    EXPECT_TRUE(DownloadFile(secret).ok());
}

TEST_F(DownloadTest, LargeFileIsSentInChunksAndWholly) {
    std::string big;
    // The pattern repeats after 251 bytes, a prime, so chunks with a power of two as their length
    // that were swapped or sent twice would not match.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) big += static_cast<char>(i * 31 % 251);
    const std::string p = home.Home("big.bin");
    ASSERT_FALSE(common::WriteFileAtomic(p, big));
    Request r;
    // Starts 6 bytes before the 1 MiB mark and ends just past 2 MiB, 1,048,591 bytes in all, so
    // the part neither starts nor ends on a round boundary.
    r.headers.Set("Range", "bytes=1048570-2097160");
    RecordingWriter w;
    LoggingResponseWriter lw(w, r);
    ASSERT_FALSE(DownloadFile(p).value()->WriteResponse(lw, 200));
    EXPECT_EQ(w.status, 206);
    EXPECT_EQ(w.body, big.substr(1048570, 2097160 - 1048570 + 1));
    // Counts the bytes sent, not the size of the file.
    EXPECT_EQ(lw.ResponseSize, static_cast<int64_t>(w.body.size()));
    EXPECT_EQ(lw.StatusCode, 206);
}

TEST(ReplyWriters, GzipWrapperCompressesAndDropsLength) {
    RecordingWriter w;
    // This length describes the uncompressed body; left in place, it would make the client expect
    // the wrong number of bytes.
    w.headers.Set("Content-Length", "10");
    {
        GzipResponseWriter gz(w);
        gz.WriteHeader(201);
        ASSERT_FALSE(gz.Write("hello "));
        ASSERT_FALSE(gz.Write(std::string(100000, 'z')));
        // The destructor still runs at the end of the block, so closing twice must leave a stream
        // that can be unpacked.
        ASSERT_FALSE(gz.Close());
    }
    EXPECT_EQ(w.status, 201);
    EXPECT_FALSE(w.headers.Has("Content-Length"));
    auto plain = pl::testing::Gunzip(w.body);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "hello " + std::string(100000, 'z'));
    EXPECT_LT(w.body.size(), 1000u);

    // Closed by its destructor when the owner did not.
    RecordingWriter w2;
    { GzipResponseWriter gz(w2); }
    EXPECT_EQ(pl::testing::Gunzip(w2.body), std::string());
}

TEST(ReplyWriters, RecordingWriterCountsAndPassesOn) {
    Request r;
    r.body = "12345";
    RecordingWriter w;
    LoggingResponseWriter lw(w, r);
    // The status before WriteHeader is called, which is what a handler that only writes a body
    // ends up with.
    EXPECT_EQ(lw.StatusCode, 200);
    EXPECT_NEAR(static_cast<double>(lw.RequestTime), static_cast<double>(clock::UnixMilli()), 5000);
    // Counts the request's bytes for the log.
    ASSERT_FALSE(DrainRequestBody(lw, r));
    EXPECT_EQ(lw.RequestSize, 5);
    EXPECT_EQ(r.body, "12345");  // handlers still read the body
    lw.Header().Set("X-A", "1");
    lw.WriteHeader(418);
    ASSERT_FALSE(lw.Write("abc"));
    EXPECT_EQ(lw.StatusCode, 418);
    EXPECT_EQ(lw.ResponseSize, 3);
    EXPECT_EQ(w.headers.Get("X-A"), "1");
    EXPECT_EQ(w.status, 418);
    EXPECT_EQ(w.body, "abc");
}

}  // namespace
}  // namespace pl::core
