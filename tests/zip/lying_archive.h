// Writes ZIP archives member by member straight through minizip, also
// members whose recorded size or CRC lie about their data (compression
// bombs, huge claims). Header only; for the archive tests.
#ifndef NUBRA_TESTS_ZIP_LYING_ARCHIVE_H
#define NUBRA_TESTS_ZIP_LYING_ARCHIVE_H

#include <minizip/zip.h>
#include <zlib.h>

#include <cstring>
#include <string>

namespace ziptest {

// An archive being written; closed at the latest by the destructor.
class ARCHIVE {
public:
    explicit ARCHIVE(const std::string& path) : zip_(zipOpen64(path.c_str(), APPEND_STATUS_CREATE)) {}
    ~ARCHIVE() { close(); }

    bool add(const std::string& name, const std::string& data, unsigned mode = 0100644) {
        if (!open_member(name, mode, Z_DEFLATED, 9, false)) return false;
        bool ok = data.empty() || zipWriteInFileInZip(zip_, data.data(), (unsigned)data.size()) == ZIP_OK;
        return zipCloseFileInZip(zip_) == ZIP_OK && ok;
    }
    bool add_link(const std::string& name, const std::string& target) {
        if (!open_member(name, 0120777, 0, 0, false)) return false;
        bool ok = zipWriteInFileInZip(zip_, target.data(), (unsigned)target.size()) == ZIP_OK;
        return zipCloseFileInZip(zip_) == ZIP_OK && ok;
    }
    // A deflated member holding `real_size` zero bytes whose headers claim
    // `claimed_size` bytes (and the CRC of the real data).
    bool add_lying_size(const std::string& name, size_t real_size, unsigned long long claimed_size) {
        std::string zeros(real_size, '\0');
        std::string raw = raw_deflate(zeros);
        unsigned long crc = crc32(0L, (const Bytef*)zeros.data(), (uInt)zeros.size());
        if (!open_member(name, 0100644, Z_DEFLATED, 9, true)) return false;
        bool ok = zipWriteInFileInZip(zip_, raw.data(), (unsigned)raw.size()) == ZIP_OK;
        return zipCloseFileInZipRaw64(zip_, claimed_size, crc) == ZIP_OK && ok;
    }
    // A stored member whose recorded CRC is not that of its data.
    bool add_bad_crc(const std::string& name, const std::string& data) {
        if (!open_member(name, 0100644, 0, 0, true)) return false;
        bool ok = zipWriteInFileInZip(zip_, data.data(), (unsigned)data.size()) == ZIP_OK;
        return zipCloseFileInZipRaw64(zip_, data.size(), 12345) == ZIP_OK && ok;
    }
    bool close() {
        if (!zip_) return true;
        bool ok = zipClose(zip_, nullptr) == ZIP_OK;
        zip_ = nullptr;
        return ok;
    }

private:
    bool open_member(const std::string& name, unsigned mode, int method, int level, bool raw) {
        if (!zip_) return false;
        zip_fileinfo info;
        memset(&info, 0, sizeof info);
        info.tmz_date.tm_year = 2020;
        info.tmz_date.tm_mon = 5;
        info.tmz_date.tm_mday = 15;
        info.external_fa = (unsigned long)mode << 16;
        return zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level,
                                       raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                       0x031E, 0, 1) == ZIP_OK;
    }
    static std::string raw_deflate(const std::string& data) {
        z_stream s;
        memset(&s, 0, sizeof s);
        if (deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
        std::string out(deflateBound(&s, (uLong)data.size()), '\0');
        s.next_in = (Bytef*)data.data();
        s.avail_in = (uInt)data.size();
        s.next_out = (Bytef*)&out[0];
        s.avail_out = (uInt)out.size();
        int rc = deflate(&s, Z_FINISH);
        out.resize(s.total_out);
        deflateEnd(&s);
        return rc == Z_STREAM_END ? out : "";
    }
    zipFile zip_;
};

}  // namespace ziptest

#endif
