// Download decisions on real files: where a returned name may be written,
// the network marks, and which files may be opened directly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "storage/model/storage_downloads.hpp"
#include "support/temp_dir.h"

namespace zul::viewer::storage {
namespace {
using zul::test::TempDir;

std::string write_file(const TempDir &dir, const std::string &name, mode_t mode = 0644,
                       const std::string &content = "content") {
  std::string path = dir / name;
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(StorageTrust, TableOfFiles) {
  TempDir dir;
  struct Case {
    const char *name;
    mode_t mode;
    bool trusted;
  } cases[] = {
      {"report.pdf", 0644, true},   {"tool.command", 0644, false}, {"Setup.PKG", 0644, false},
      {"x.desktop", 0644, false},   {"run.sh", 0644, false},        {"plain-binary", 0755, false},
      {"photo.png", 0644, true},    {"app.js", 0644, false},        {"lib.so", 0644, false},
      {"noextension", 0644, true},  {"image.ISO", 0644, false},     {"script.py", 0644, false},
      {"archive.tar.gz", 0644, false},
  };
  for (const auto &c : cases) {
    auto path = write_file(dir, c.name, c.mode);
    EXPECT_EQ(is_trusted_type(path), c.trusted) << c.name;
  }
}

// The decision follows what the file holds, as the opener sniffs it: a name
// that hides a script or a program, a type the guess is unsure of, Windows
// programs and macro documents are saved and shown, never opened.
TEST(StorageTrust, TheContentDecidesNotTheName) {
  TempDir dir;
  const std::string elf("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x3e\0", 20);
  const std::string pe("MZ\x90\0\x03\0\0\0\x04\0\0\0\xff\xff\0\0", 16);
  const std::string zip("PK\x03\x04\x14\0\0\0\x08\0", 10);
  const std::string binary("\x01\x02\x03\x04\x05\xfe\xff\x00\x9c", 9);
  struct Case {
    const char *name;
    std::string content;
    bool trusted;
  } cases[] = {
      {"run", "#!/bin/sh\necho hi\n", false},
      {"x.sh.", "#!/bin/sh\necho hi\n", false},
      {"script.file", "#!/bin/sh\necho hi\n", false},
      {"notes.txt", "#!/bin/sh\nrm -rf ~\n", false},
      {"helper", "#!/usr/bin/env python3\nprint(1)\n", false},
      {"launcher", "[Desktop Entry]\nType=Application\nExec=sh -c id\n", false},
      {"program", elf, false},
      {"setup.exe", pe, false},
      {"setup", pe, false},
      {"installer.MSI", "x", false},
      {"start.bat", "echo hi\r\n", false},
      {"invoice.docm", zip, false},
      {"budget.xlsm", zip, false},
      {"blob", binary, false},
      {"blob.dat.", binary, false},
      {"notes.txt", "hello\n", true},
      {"readme", "hello, this is text\n", true},
      // An office document opens in a suite that runs what it carries.
      {"letter.docx", zip, false},
  };
  for (const auto &c : cases) {
    auto path = write_file(dir, c.name, 0644, c.content);
    EXPECT_EQ(is_trusted_type(path), c.trusted) << c.name;
  }
  EXPECT_FALSE(is_trusted_type(dir / "missing"));
  EXPECT_FALSE(is_trusted_type(dir.path()));
}

// Only what opens in a viewer that runs nothing opens directly (a picture,
// a PDF, plain text); a web page, a picture that is XML, a Java launcher, a
// PostScript program, a script, a browser extension, compiled Python, a
// saved web archive and a service file once opened in what runs them.
TEST(StorageTrust, OnlyPicturesPdfAndPlainTextOpenDirectly) {
  TempDir dir;
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  struct Case {
    const char *name;
    std::string content;
    bool trusted;
  } cases[] = {
      {"page.html", "<html><body>hi</body></html>\n", false},
      {"page.xhtml", "<?xml version='1.0'?><html xmlns='http://www.w3.org/1999/xhtml'/>", false},
      {"drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>", false},
      {"start.jnlp", "<?xml version='1.0'?><jnlp spec='1.0+'/>", false},
      {"print.ps", "%!PS-Adobe-3.0\n", false},
      {"tool.tcl", "puts hi\n", false},
      {"addon.xpi", std::string("PK\x03\x04\x14\0\0\0\x08\0", 10), false},
      {"module.pyc", std::string("\x55\x0d\x0d\x0a\0\0\0\0", 8), false},
      {"saved.mht", "MIME-Version: 1.0\nContent-Type: multipart/related\n", false},
      {"evil.service", "[D-BUS Service]\nName=org.x\nExec=/bin/sh\n", false},
      {"data.json", "{\"a\": 1}\n", false},
      {"photo.png", png, true},
      {"report.pdf", "%PDF-1.4\n", true},
      {"notes.txt", "hello\n", true},
      {"server.log", "started\n", true},
  };
  for (const auto &c : cases) {
    auto path = write_file(dir, c.name, 0644, c.content);
    EXPECT_EQ(is_trusted_type(path), c.trusted) << c.name;
  }
}

TEST(StorageDownloadTarget, OnlyOneNameInsideTheFolder) {
  TempDir dir;
  auto ok = download_target(dir.path(), "a.txt");
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.value(), dir / "a.txt");
  for (const char *bad : {"../x", "a/b", "", "..", ".", "/etc/passwd"})
    EXPECT_TRUE(download_target(dir.path(), bad).is_err()) << bad;
  EXPECT_TRUE(download_target(dir.path(), std::string_view("a\0b", 3)).is_err());
}

TEST(StorageDownloadTarget, SymbolicLinkLeadingOutIsRefused) {
  TempDir dir, outside;
  ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(download_target(dir.path(), "link").is_err());
  std::ofstream(outside / "target") << "x";
  EXPECT_TRUE(download_target(dir.path(), "link").is_err());
}

TEST(StorageQuarantine, MarksOrReportsTheFileSystemsRefusal) {
  TempDir dir;
  auto path = write_file(dir, "report.pdf");
  auto marked = quarantine_download(path, "host.example", "Zul");
  if (marked.is_err()) {
    // A file system without user attributes: the caller treats the file as
    // untrusted.
    EXPECT_TRUE(marked.error() == ENOTSUP || marked.error() == EPERM) << marked.error();
    return;
  }
  char buf[256] = {};
  ssize_t n = ::getxattr(path.c_str(), "user.xdg.origin.url", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "zul://host.example");
  n = ::getxattr(path.c_str(), "user.zul.quarantine", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("agent=Zul"), std::string::npos);
}

TEST(StorageQuarantine, MissingFileFails) {
  TempDir dir;
  EXPECT_TRUE(quarantine_download(dir / "gone", "h", "Zul").is_err());
}

TEST(StorageErrors, LabelsByCode) {
  struct Case {
    std::int64_t code;
    bool domain;
    const char *label;
  } cases[] = {{0, true, "May lack permissions"},   {2, true, "May lack permissions"},
               {3, true, "Operation Cancelled"},    {7, true, "Connection Lost"},
               {4, true, "Operation Not Supported"}, {5, true, "Resource Already Exists"},
               {6, true, "Resource Not Found"},     {8, true, "Operation Timed Out"},
               {1, true, "Generic Error"},          {9, true, "Generic Error"},
               {6, false, "Generic Error"}};
  for (const auto &c : cases) EXPECT_EQ(storage_error_label(c.code, c.domain), c.label) << c.code;
  // Another domain's error reads as the system's words, not as a code.
  EXPECT_EQ(storage_error_label(24, false, "Timeout was reached"), "Timeout was reached");
  EXPECT_EQ(storage_error_label(12, false, "Error writing to file \u201c/x/a\u201d: No space left on device"),
            "Disk Full");
}

// A failed code that names nothing ("failed") is labelled by what its
// message names: the banner then says what the transfer's row says.
TEST(StorageErrors, LabelsNameTheCauseTheMessageNames) {
  const struct {
    std::int64_t code;
    bool domain;
    const char *message;
    const char *label;
  } cases[] = {
      {0, true,
       "cannot execute HTTP request: The certificate is NOT trusted. The certificate issuer is unknown. "
       "(PeerCertificateRejected)",
       "Certificate Not Trusted"},
      {2, true, "error reading HTTP body response: Connection reset by peer", "Connection Lost"},
      {0, true, "error reading HTTP body response: timed out", "Connection Lost"},
      {0, true, "Unable to create partial file: No space left on device", "Disk Full"},
      {0, true, "No space available", "Disk Full"},
      {2, true, "Unable to create partial file: Permission denied", "Permission Denied"},
      {0, true, "Unable to create partial file: Read-only file system", "Permission Denied"},
      {0, true, "something else", "May lack permissions"},
      // A code that names its own cause keeps it.
      {6, true, "certificate of the path", "Resource Not Found"},
  };
  for (const auto &c : cases) EXPECT_EQ(storage_error_label(c.code, c.domain, c.message), c.label) << c.message;
}

}  // namespace
}  // namespace zul::viewer::storage
