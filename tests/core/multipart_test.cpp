// multipart/form-data bodies: fields and files, quoted and extended file names, and bodies that
// are cut short or name no boundary.
#include "core/multipart.h"

#include <gtest/gtest.h>

namespace pl::core {
namespace {

TEST(Multipart, PartsOfAFormBody) {
    // The line "--bx" starts like a delimiter but goes on with another letter, so it stays part of
    // the content of "a". The real delimiters may end in a space or a bare line feed.
    const std::string body =
        "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--bx\r\n"
        "--b \r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\\\dir\\\\r.json\"\r\n\r\nline1\nline2\r\n"
        "--b\nContent-Disposition: form-data; name=\"g\"; filename*=UTF-8''%E8%A7%84.json\n\nx\n--b--";
    auto form = ParseMultipartBody("Multipart/Form-Data; boundary=\"b\"", body);
    ASSERT_TRUE(form.ok()) << form.err().Error();
    EXPECT_EQ(form->Values.at("a"), (std::vector<std::string>{"1\r\n--bx"}));
    ASSERT_TRUE(form->File("f"));
    // A path in the file name is cut to its last element: C:\dir\r.json gives r.json.
    EXPECT_EQ(form->File("f")->Filename, "r.json");
    EXPECT_EQ(form->File("f")->Content, "line1\nline2");
    EXPECT_EQ(form->File("g")->Filename, "\xe8\xa7\x84.json");
    EXPECT_EQ(form->File("g")->Content, "x");
    EXPECT_EQ(form->File("h"), nullptr);

    // The body parses with the right type, so each failure here comes from the content type alone.
    for (const char* type : {"text/plain", "multipart/form-data", "multipart/form-data; boundary="})
        EXPECT_FALSE(ParseMultipartBody(type, body).ok()) << type;
    // Now the type is good and the body stops early: empty, no closing delimiter, unfinished
    // headers, or a bare delimiter.
    for (const char* cut : {"", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1",
                            "--b\r\nContent-Disposition: form-data; name=\"a\"", "--b"})
        EXPECT_FALSE(ParseMultipartBody("multipart/form-data; boundary=b", cut).ok()) << cut;
}

}  // namespace
}  // namespace pl::core
