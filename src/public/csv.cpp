/*
 * Creates export files that must not exist yet and writes comma-separated rows to them through a
 * memory buffer. Rows are quoted into the buffer, which goes to the descriptor once it holds 64
 * KiB, on Flush or on Close. The first failed write is stored and stops later output.
 */
#include "public/csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/text.h"

namespace pl::pub {
namespace {
constexpr size_t kBufferBytes = 64 * 1024;
}

Result<int> CreateExclusive(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Err::FromErrno("open " + path);
    // The umask may have taken bits away; the file gets exactly the mode asked for.
    if (::fchmod(fd, mode) != 0) {
        Err e = Err::FromErrno("chmod " + path);
        ::close(fd);
        ::unlink(path.c_str());
        return e;
    }
    return fd;
}

std::string CsvField(std::string_view field) {
    if (field.empty()) return {};
    const std::string_view trimmed = common::TrimSpaceView(field);
    // Trimming moves the start of the view only if the field begins with white space; a field of
    // nothing but white space is quoted too.
    const bool leading_space = trimmed.empty() || trimmed.data() != field.data();
    if (!leading_space && field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
    std::string out = "\"";
    // The field a"b comes out as "a""b".
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

CsvWriter::CsvWriter(int fd) : fd_(fd) { buf_.reserve(kBufferBytes); }

CsvWriter::~CsvWriter() { (void)Close(); }

Err CsvWriter::Write(const std::vector<std::string>& fields) {
    if (err_) return err_;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) buf_ += ',';
        buf_ += CsvField(fields[i]);
    }
    buf_ += '\n';
    return buf_.size() >= kBufferBytes ? Flush() : Err();
}

Err CsvWriter::Flush() {
    if (err_) return err_;
    if (fd_ < 0) return err_ = Err("csv: file closed");
    size_t done = 0;
    // write may take only part of the buffer, so the loop resumes at the first unwritten byte.
    while (done < buf_.size()) {
        const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err_ = Err::FromErrno("write");
        }
        done += static_cast<size_t>(n);
    }
    buf_.clear();
    return {};
}

Err CsvWriter::Close() {
    if (fd_ < 0) return err_;
    Err e = Flush();
    if (::close(fd_) != 0 && !e) e = err_ = Err::FromErrno("close");
    // Keeps the destructor from closing the descriptor again after an explicit Close.
    fd_ = -1;
    return e ? e : err_;
}

}  // namespace pl::pub
