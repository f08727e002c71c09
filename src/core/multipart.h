#pragma once
// multipart/form-data request bodies (file uploads). The server has read the body whole within
// its size cap, so the parts are cut out of it in memory and nothing goes to temporary files.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"

namespace pl::core {

struct Request;

struct FormFile {
    std::string Filename;  // last path element of the name the browser sent
    std::string ContentType;
    std::string Content;
};

struct MultipartForm {
    std::map<std::string, std::vector<std::string>, std::less<>> Values;
    std::map<std::string, std::vector<FormFile>, std::less<>> Files;

    // The first file of the field, or nullptr.
    const FormFile* File(std::string_view field) const;
};

// Error texts of ParseMultipartForm.
inline constexpr const char* kNotMultipart = "request Content-Type isn't multipart/form-data";
inline constexpr const char* kNoSuchFile = "http: no such file";

// The parts of a multipart/form-data body. A request of another content type, without a
// boundary, or with a body that does not end in its closing boundary gives an error.
Result<MultipartForm> ParseMultipartForm(const Request& r);
Result<MultipartForm> ParseMultipartBody(std::string_view content_type, std::string_view body);

}  // namespace pl::core
