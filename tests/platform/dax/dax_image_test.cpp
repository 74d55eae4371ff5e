// Artwork headers: JPEG and PNG files made by ffmpeg give the width and
// height ffprobe reports; cut, altered and foreign bytes are refused with
// 38 and leave the media type as it was.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DaxBitmap.h"
#include "DaxImage.h"

namespace {

// The static string keeps one directory for the whole run, so Make and Probe agree on where a name
// lies. mkdtemp writes the final name into its argument, which is why the pattern is a writable
// array.
std::string ImageDir() {
  static std::string dir;
  if (dir.empty()) {
    char pattern[] = "/tmp/dax_image_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    dir = made ? made : "/tmp";
  }
  return dir;
}

// Collects only what the command prints to standard output. The exit status is not passed on, so
// callers judge success by the output or by the file the command should have made.
std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  pclose(pipe);
  return out;
}

// An image made by ffmpeg from its test pattern; its bytes.
std::string Make(const std::string& name, const std::string& size, const std::string& extra = "") {
  // The extra options stand after the input, so they apply to the output file. A file that ffmpeg
  // did not make reads as an empty string, which the tests check before they use the bytes.
  std::string path = ImageDir() + "/" + name;
  Run("ffmpeg -loglevel error -y -f lavfi -i testsrc=s=" + size + " -frames:v 1 " + extra + " " + path);
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// "width,height" as ffprobe reports them.
std::string Probe(const std::string& name) {
  // The csv form without its section name prints a line such as 320,240. Its line end is cut off
  // so that it compares equal to text built from a media type.
  std::string out = Run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + ImageDir() + "/" + name);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The pointer borrows from the string and holds only while that string lives unchanged.
const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The signature picks the analyser. For bytes with neither signature the wrong-source error comes
// from this helper, and no analyser runs.
VelmoraError Analyse(const std::string& bytes, VelmoraMediaType* type) {
  DaxFileMemory file(Data(bytes), bytes.size());
  VelmoraError err = DaxDetectJPG(Data(bytes), bytes.size())   ? DaxAnalyseJPEG(&file, type)
                     : DaxDetectPNG(Data(bytes), bytes.size()) ? DaxAnalysePNG(&file, type)
                                                               : DAXERR_WRONG_SOURCE;
  file.GiveBack();
  return err;
}

TEST(DaxImageTest, FilesMadeByFfmpegGiveTheirSize) {
  // The sizes 97x31 and 33x7 are no multiples of 8, so a size rounded up to whole JPEG blocks
  // would not pass. Channels follow the pixel format: 3 for colour, 4 with alpha, 1 for grey.
  struct Row {
    const char* name;
    const char* size;
    const char* extra;
    uint32_t subtype, channels;
  } rows[] = {
      {"a.jpg", "320x240", "", DAX_IMAGE_SUBTYPE_JPEG, 3},
      {"odd.jpg", "97x31", "", DAX_IMAGE_SUBTYPE_JPEG, 3},
      {"wide.jpg", "1920x8", "", DAX_IMAGE_SUBTYPE_JPEG, 3},
      {"progressive.jpg", "320x240", "-c:v mjpeg -q:v 3", DAX_IMAGE_SUBTYPE_JPEG, 3},
      {"a.png", "320x240", "", DAX_IMAGE_SUBTYPE_PNG, 3},
      {"alpha.png", "97x31", "-pix_fmt rgba", DAX_IMAGE_SUBTYPE_PNG, 4},
      {"grey16.png", "33x7", "-pix_fmt gray16be", DAX_IMAGE_SUBTYPE_PNG, 1},
  };
  for (const Row& row : rows) {
    std::string bytes = Make(row.name, row.size, row.extra);
    ASSERT_FALSE(bytes.empty()) << row.name << ": ffmpeg made nothing";
    VelmoraMediaType type{};
    ASSERT_EQ(Analyse(bytes, &type), DAX_OK) << row.name;
    // The expected size is ffprobe's reading of the same file, not the size asked for in the row.
    EXPECT_EQ(std::to_string(type.width) + "," + std::to_string(type.height), Probe(row.name)) << row.name;
    EXPECT_EQ(type.major_type, DAX_MAJOR_TYPE_IMAGE) << row.name;
    EXPECT_EQ(type.subtype, row.subtype) << row.name;
    EXPECT_EQ(type.channels, row.channels) << row.name;
  }
}

TEST(DaxImageTest, MalformedHeadersAreRefused) {
  std::string jpeg = Make("bad.jpg", "320x240");
  std::string png = Make("bad.png", "320x240");
  ASSERT_FALSE(jpeg.empty());
  ASSERT_FALSE(png.empty());
  // Starts at 2 to pass the start-of-image marker. From the FF found here, the marker takes 2
  // bytes, the length 2 and the precision 1, so the height lies at +5 and the width at +7.
  size_t sof = jpeg.find("\xFF\xC0", 2);
  ASSERT_NE(sof, std::string::npos);
  // Overwrites as many bytes as it is given in a copy of the file, so the length and all later
  // offsets stay as they were.
  auto with = [](std::string s, size_t at, const std::string& bytes) { return s.replace(at, bytes.size(), bytes); };
  const std::string kSoi("\xFF\xD8", 2);
  // A JPEG segment length counts its own two bytes, so 1 is impossible, and 5 ends after precision
  // and height, before the width. In a PNG the chunk length is at 8, its type at 12, width at 16,
  // height at 20, bit depth at 24 and colour type at 25. Setting the top height byte to 80 turns
  // 240 into 0x800000F0, beyond the limit.
  struct Row {
    const char* what;
    std::string bytes;
    bool jpeg;
  } rows[] = {
      {"JPEG cut inside its frame header", jpeg.substr(0, sof + 6), true},
      {"JPEG cut before its frame header", jpeg.substr(0, sof), true},
      {"JPEG of its start alone", kSoi, true},
      {"JPEG width 0", with(jpeg, sof + 7, std::string("\x00\x00", 2)), true},
      {"JPEG height 0", with(jpeg, sof + 5, std::string("\x00\x00", 2)), true},
      {"JPEG segment length 1", kSoi + std::string("\xFF\xE0\x00\x01", 4), true},
      {"JPEG segment longer than the file", kSoi + std::string("\xFF\xE0\xFF\xFF", 4) + "abc", true},
      {"JPEG scan before any frame", kSoi + std::string("\xFF\xDA\x00\x02", 4), true},
      {"JPEG end before any frame", kSoi + std::string("\xFF\xD9", 2), true},
      {"JPEG a byte where a marker belongs", kSoi + std::string("\x12\xC0", 2), true},
      {"JPEG a second start of image", kSoi + kSoi, true},
      {"JPEG frame header shorter than its fields", kSoi + std::string("\xFF\xC0\x00\x05\x08\x00\xF0", 7), true},
      {"PNG cut in its header", png.substr(0, 20), false},
      {"PNG first chunk not IHDR", with(png, 12, "IDAT"), false},
      {"PNG IHDR of another length", with(png, 8, std::string("\x00\x00\x00\x0E", 4)), false},
      {"PNG width 0", with(png, 16, std::string(4, '\0')), false},
      {"PNG height beyond 2^31 - 1", with(png, 20, "\x80\x00\x00\x00"), false},
      {"PNG colour type 5", with(png, 25, "\x05"), false},
      {"PNG bit depth 3", with(png, 24, "\x03"), false},
      {"PNG signature only", png.substr(0, 8), false},
  };
  for (const Row& row : rows) {
    VelmoraMediaType type{};
    type.sample_rate = 1234;  // untouched on failure
    DaxFileMemory file(Data(row.bytes), row.bytes.size());
    VelmoraError err = row.jpeg ? DaxAnalyseJPEG(&file, &type) : DaxAnalysePNG(&file, &type);
    EXPECT_EQ(err, DAXERR_CORRUPT) << row.what;
    // The marker would be lost if an analyser cleared the type before it refused, and a width
    // other than 0 would show a half-filled one.
    EXPECT_EQ(type.sample_rate, 1234u) << row.what;
    EXPECT_EQ(type.width, 0u) << row.what;
  }
  // Neither signature: the caller's 20; each analyser refuses the other's file.
  VelmoraMediaType type{};
  EXPECT_EQ(Analyse("GIF89a....", &type), DAXERR_WRONG_SOURCE);
  // Two bytes are too few to recognise a JPEG, and seven fall one short of the 8-byte PNG
  // signature. A null pointer is refused whatever length comes with it.
  EXPECT_FALSE(DaxDetectJPG(Data(jpeg), 2));
  EXPECT_FALSE(DaxDetectPNG(Data(png), 7));
  EXPECT_FALSE(DaxDetectJPG(nullptr, 10));
  DaxFileMemory png_file(Data(png), png.size());
  EXPECT_EQ(DaxAnalyseJPEG(&png_file, &type), DAXERR_CORRUPT);
  DaxFileMemory jpeg_file(Data(jpeg), jpeg.size());
  EXPECT_EQ(DaxAnalysePNG(&jpeg_file, &type), DAXERR_CORRUPT);
  // A missing file or type is an argument error, kept apart from the 38 that bad bytes give.
  EXPECT_EQ(DaxAnalysePNG(nullptr, &type), DAXERR_INVALID_ARG);
  EXPECT_EQ(DaxAnalyseJPEG(&jpeg_file, nullptr), DAXERR_INVALID_ARG);
}

TEST(DaxImageTest, AFileOverLentBytes) {
  const std::string bytes = "abcdef";
  DaxFileMemory file(Data(bytes), bytes.size());
  char out[8] = {};
  size_t got = 0;
  EXPECT_EQ(file.Read(out, 4, &got), DAX_OK);
  EXPECT_EQ(std::string(out, got), "abcd");
  // The position stands at 4 after the first read, so this passes the e and leaves only the f.
  EXPECT_EQ(file.Skip(1), DAX_OK);
  EXPECT_EQ(file.Read(out, 4, &got), DAX_OK);
  EXPECT_EQ(std::string(out, got), "f");
  // A skip past the end fails, whereas the read before it gave fewer bytes than asked and still
  // succeeded.
  EXPECT_EQ(file.Skip(1), DAXERR_END_OF_FILE);
  EXPECT_EQ(file.Read(nullptr, 1, &got), DAXERR_INVALID_ARG);
  file.GiveBack();
  EXPECT_EQ(file.Read(out, 4, &got), DAX_OK);
  EXPECT_EQ(got, 0u) << "nothing after the loan ended";
}

// The artwork analyser's file is the image library's one in-memory file:
// over lent bytes it reads them as a file too, and refuses to change them.
TEST(DaxImageTest, AFileOverLentBytesIsAReadOnlyFile) {
  const std::string bytes = "abcdef";
  DaxFileMemory file(Data(bytes), bytes.size());
  // The same object seen through the file interface, whose Read takes an offset before the count.
  IDaxVfsFile* vfs = &file;
  EXPECT_EQ(vfs->GetSize(), 6u);
  char out[8] = {};
  size_t got = 0;
  EXPECT_EQ(vfs->Read(out, 2, 3, &got), DAX_OK);
  EXPECT_EQ(std::string(out, got), "cde");
  // Offset 6 equals the size: reading there succeeds with no bytes.
  EXPECT_EQ(vfs->Read(out, 6, 3, &got), DAX_OK);
  EXPECT_EQ(got, 0u);
  // Starts at 1 so that the check below shows the refused write setting it to 0.
  size_t written = 1;
  EXPECT_EQ(vfs->Write("xy", 0, 2, &written), DAXERR_NOT_APPLICABLE);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(vfs->SetSize(2), DAXERR_NOT_APPLICABLE);
  EXPECT_EQ(bytes, "abcdef");
  EXPECT_EQ(file.Read(out, 8, &got), DAX_OK);
  EXPECT_EQ(std::string(out, got), "abcdef") << "the positioned reads leave the position alone";
  file.GiveBack();
  EXPECT_EQ(vfs->GetSize(), 0u);
}

// A file of its own bytes: what is written is read back from the position.
TEST(DaxImageTest, AWrittenFileReadsBackInOrder) {
  DaxFileMemory file;
  size_t written = 0;
  ASSERT_EQ(file.Write("hello", 0, 5, &written), DAX_OK);
  ASSERT_EQ(file.Write("!", 5, 1, &written), DAX_OK);
  EXPECT_EQ(file.Size(), 6u);
  char out[8] = {};
  size_t got = 0;
  // Both writes named their own offsets and left the read position at 0, so skipping one byte
  // leads to the e.
  EXPECT_EQ(file.Skip(1), DAX_OK);
  EXPECT_EQ(file.Read(out, 8, &got), DAX_OK);
  EXPECT_EQ(std::string(out, got), "ello!");
  DaxArray<uint8_t> taken;
  // Take hands the bytes over to the caller's array, and the file is empty afterwards.
  file.Take(&taken);
  EXPECT_EQ(taken.length(), 6u);
  EXPECT_EQ(file.GetSize(), 0u);
}

}  // namespace
