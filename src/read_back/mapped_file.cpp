// MappedFile: a file mapped read-only, as the bytes a reader decodes.
#include "src/read_back/mapped_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavo::read_back {

namespace {

std::pair<int, std::string> system_error(const char* call) {
    const int code = errno;
    return {code, std::string(call) + ": " + std::strerror(code)};
}

}  // namespace

tavo::Expected<std::shared_ptr<MappedFile>, std::pair<int, std::string>> MappedFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tavo::unexpected(system_error("open"));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        auto err = system_error("fstat");
        ::close(fd);
        return tavo::unexpected(std::move(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return tavo::unexpected(system_error("open"));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapping = nullptr;
    static const std::uint8_t kEmpty[1] = {0};
    const std::uint8_t* data = kEmpty;
    if (size > 0) {
        mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping == MAP_FAILED) {
            auto err = system_error("mmap");
            ::close(fd);
            return tavo::unexpected(std::move(err));
        }
        // Slices are read front to back: ask for read-ahead.
        (void)::madvise(mapping, size, MADV_SEQUENTIAL);
        data = static_cast<const std::uint8_t*>(mapping);
    }
    if (mapping == nullptr) {
        ::close(fd);  // nothing mapped, nothing to lose
        return std::shared_ptr<MappedFile>(new MappedFile(data, size, nullptr, -1));
    }
    return std::shared_ptr<MappedFile>(new MappedFile(data, size, mapping, fd));
}

MappedFile::~MappedFile() {
    if (mapping_ != nullptr) (void)::munmap(mapping_, size());
    if (fd_ >= 0) (void)::close(fd_);
}

std::optional<tavo::FormatError> MappedFile::check_intact() const {
    if (fd_ < 0) return std::nullopt;
    struct stat st;
    // fstat on a descriptor held open cannot fail in practice; if it does, the
    // size is unknown and decoding goes on as before.
    if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) >= size()) return std::nullopt;
    const auto now = static_cast<std::size_t>(st.st_size);
    return tavo::FormatError{now, "the file was cut to " + std::to_string(now) + " bytes while open (it had " +
                                      std::to_string(size()) + ")"};
}

void MappedFile::release_range(std::size_t begin, std::size_t end) const noexcept {
    if (mapping_ == nullptr || end > size()) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t first = (begin + page - 1) / page * page;
    const std::size_t last = end / page * page;
    if (last <= first) return;
    // The mapping is private and never written, so dropped pages are read back
    // from the file if anything (an array still handed out) touches them again.
    (void)::madvise(static_cast<std::uint8_t*>(mapping_) + first, last - first, MADV_DONTNEED);
}

}  // namespace tavo::read_back
