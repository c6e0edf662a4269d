/*
 * Saves assets from base64 text into a scratch data folder and reads them back as files, scheme
 * responses and data URLs. A save names its file by the SHA-256 of the decoded bytes plus an
 * extension chosen by the media type, and the returned URL ends in that name, so tests can compute
 * it beforehand. The asset folder lies below the data folder and is made by the first save that
 * succeeds. The last test goes through the commands, with the data folder found by way of APPDATA.
 */
#include "cmd/assets/assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/hash.h"

namespace torvane {
namespace {

// As long as a SHA-256 digest in hexadecimal, so with a known extension it makes a well-formed
// name.
const std::string kHex(64, 'a');

TEST(AssetMediaType, AcceptsOnlyTheNamesSaveAssetMakes) {
  // A name is 64 lowercase hex digits, a dot and one known extension. The refused ones each break
  // one part: capital digits or extension, .jpeg in place of .jpg, a second extension, a folder in
  // front, 63 or 65 digits, or a g among the digits.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {kHex + ".png", "image/png"},     {kHex + ".jpg", "image/jpeg"},  {kHex + ".gif", "image/gif"},
      {kHex + ".webp", "image/webp"},   {kHex + ".svg", "image/svg+xml"}, {kHex + ".bmp", "image/bmp"},
      {kHex + ".avif", "image/avif"},   {"0123456789abcdef" + std::string(48, '0') + ".png", "image/png"},
      {std::string(64, 'A') + ".png", {}}, {kHex + ".jpeg", {}},        {kHex + ".PNG", {}},
      {kHex + ".png.png", {}},          {"x/" + kHex + ".png", {}},      {kHex.substr(1) + ".png", {}},
      {kHex + "a.png", {}},             {kHex, {}},                      {kHex + ".", {}},
      {"", {}},                         {std::string(63, 'a') + "g.png", {}},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(asset_media_type(name), type) << name;
  }
}

class AssetsTest : public ::testing::Test {
 protected:
  testing::TempDir root_;
  // The members depend on one another in this order: scratch folder, data folder, asset folder,
  // path. The data folder is only named here, so a test can tell whether a save created it.
  const DataFolder data_{root_ / "data"};
  const DataFolder assets_ = assets_folder(data_);
  std::filesystem::path dir_ = assets_.path();
  // Only the signature is that of a PNG. Saving and serving go by the given media type and do not
  // need a decodable image.
  const std::string image_ = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  std::string name_of(const std::string& bytes, const char* ext) { return sha256_hex(bytes) + "." + ext; }
};

TEST_F(AssetsTest, StoresEqualBytesOnceUnderTheirDigest) {
  const std::string name = name_of(image_, "png");
  // The data URL says GIF and the argument PNG; the file gets .png, so the argument decides.
  auto first = save_asset(data_, "data:image/gif;base64," + base64_encode(image_), "image/png");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "http://tvasset.localhost/" + name);
  EXPECT_EQ(testing::read_file(dir_ / name), image_);
  // White space around the base64, the case of the media type and its parameters make no
  // difference, so this save leads to the same name.
  EXPECT_EQ(save_asset(data_, " \n" + base64_encode(image_) + "\t ", "IMAGE/PNG; x=1").value_or(""), *first);
  // Counts the folder's entries: two saves of equal bytes leave one file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  // The extension is part of the name, so the same bytes under another type become a second file.
  EXPECT_EQ(save_asset(data_, base64_encode(image_), "image/jpg").value_or(""), "http://tvasset.localhost/" + name_of(image_, "jpg"));
  // A data URL is only one whose text before ";base64," starts with "data:".
  EXPECT_EQ(save_asset(data_, "Data:x;base64,AAAA", "image/png").error().message,
            "invalid base64: Invalid symbol 58, offset 4.");
}

TEST_F(AssetsTest, RefusesInTheOrderOfItsChecks) {
  // The base64 is checked first, then the type, then whether there are any bytes: broken text with
  // an unknown type reports the text, and empty text with an empty type reports the type. QUJ=
  // fails because J has the value 9, binary 001001, and its last two bits are left over and must
  // be zero. QUJDR has one character beyond a group of four, too few bits for a byte.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"QUJD\nREVG", "image/tiff"}, "invalid base64: Invalid symbol 10, offset 4."},
      {{"QUJ", "image/png"}, "invalid base64: Invalid padding"},
      {{"QUJDR", "image/png"}, "invalid base64: Invalid input length: 5"},
      {{"QUJ=", "image/png"}, "invalid base64: Invalid last symbol 74, offset 2."},
      {{"QUJD", "image/tiff"}, "unsupported asset type 'image/tiff'"},
      {{"QUJD", " Image/TIFF ;q"}, "unsupported asset type ' Image/TIFF ;q'"},
      {{"", ""}, "unsupported asset type ''"},
      {{"", "image/png"}, "empty asset"},
      {{"data:image/png;base64,  ", "image/png"}, "empty asset"},
  };
  for (const auto& [args, message] : cases) {
    auto saved = save_asset(data_, args.first, args.second);
    ASSERT_FALSE(saved) << args.first;
    EXPECT_EQ(saved.error().message, message) << args.first;
  }
  // A refused save leaves nothing behind, not even the folder.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(AssetsTest, AcceptsExactly64MiB) {
  // The limit counts decoded bytes, not the longer base64 text: 67108864 is accepted and one more
  // is refused.
  std::string bytes(kAssetSizeLimit, 'x');
  EXPECT_TRUE(save_asset(data_, base64_encode(bytes), "image/bmp"));
  bytes.push_back('x');
  EXPECT_EQ(save_asset(data_, base64_encode(bytes), "image/bmp").error().message,
            "asset too large (67108865 bytes, max 67108864)");
}

TEST_F(AssetsTest, ReplacesWhatIsNotTheStoredFile) {
  const std::string name = name_of(image_, "png");
  std::filesystem::create_directories(dir_);
  // The name is right but the content is not, so a save that only asked whether the file exists
  // would keep the empty one. The temporary stream is closed at the end of this statement.
  std::ofstream(dir_ / name).flush();  // empty, as a failed copy might leave it
  ASSERT_TRUE(save_asset(data_, base64_encode(image_), "image/png"));
  EXPECT_EQ(testing::read_file(dir_ / name), image_);

  std::filesystem::remove(dir_ / name);
  // A folder with something in it cannot be replaced by a plain rename; the save has to clear it
  // away first.
  std::filesystem::create_directories(dir_ / name / "inner");
  ASSERT_TRUE(save_asset(data_, base64_encode(image_), "image/png"));
  EXPECT_EQ(testing::read_file(dir_ / name), image_);
}

TEST_F(AssetsTest, ServesStoredAssetsOverTheScheme) {
  const std::string name = name_of(image_, "png");
  ASSERT_TRUE(save_asset(data_, base64_encode(image_), "image/png"));
  // Sent with every 200 answer, HEAD included. Names follow the content, so a response can be
  // cached as immutable, and the policy with its sandbox keeps scripts in an SVG from running.
  const std::vector<std::pair<std::string, std::string>> headers{
      {"content-type", "image/png"},
      {"cache-control", "public, max-age=31536000, immutable"},
      {"access-control-allow-origin", "*"},
      {"X-Content-Type-Options", "nosniff"},
      {"content-security-policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox"},
  };
  const std::vector<std::pair<std::string, std::string>> plain{{"content-type", "text/plain"}};
  struct Case {
    std::string method, uri;
    int status;
    std::string body;
  };
  // Extra slashes in front, a query and a fragment are dropped, and a bare path works as well as
  // either host form. The same digest with .gif is missing because only the .png was saved. A
  // folder in front of the name or an encoded ../ does not match a valid name and gives 404.
  const Case cases[] = {
      {"GET", "tvasset://localhost/" + name, 200, image_},
      {"GET", "tvasset://localhost///" + name + "?v=2#x", 200, image_},
      {"GET", "http://tvasset.localhost/" + name, 200, image_},
      {"GET", "/" + name, 200, image_},
      {"HEAD", "tvasset://localhost/" + name, 200, ""},
      {"POST", "tvasset://localhost/" + name, 405, "Method Not Allowed"},
      {"GET", "tvasset://localhost/" + name_of(image_, "gif"), 404, "Not Found"},
      {"GET", "tvasset://localhost/assets/" + name, 404, "Not Found"},
      {"GET", "tvasset://localhost/..%2F" + name, 404, "Not Found"},
      {"GET", "tvasset://localhost", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    const SchemeResponse response = serve_asset_request(assets_, c.method, c.uri);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.uri;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.uri;
    // Vectors of pairs compare in order, so the sequence of the headers is fixed too.
    EXPECT_EQ(response.headers, c.status == 200 ? headers : plain) << c.method << " " << c.uri;
  }
}

TEST_F(AssetsTest, ARemovedFileIsMissingUntilSavedAgain) {
  const std::string name = name_of(image_, "png");
  ASSERT_TRUE(save_asset(data_, base64_encode(image_), "image/png"));
  EXPECT_EQ(read_asset_data_url(assets_, name).value_or(""), "data:image/png;base64," + base64_encode(image_));
  std::filesystem::remove(dir_ / name);
  // HEAD sends no body but must still find the file, or it would answer 200 for one that is gone.
  EXPECT_EQ(serve_asset_request(assets_, "HEAD", "tvasset://localhost/" + name).status, 404);
  EXPECT_EQ(read_asset_data_url(assets_, name).error().message, "No such file or directory (os error 2)");
  ASSERT_TRUE(save_asset(data_, base64_encode(image_), "image/png"));
  EXPECT_EQ(serve_asset_request(assets_, "GET", "tvasset://localhost/" + name).body, image_);
  // The name is checked before the disk: this file does not exist either, yet the answer is about
  // its name.
  EXPECT_EQ(read_asset_data_url(assets_, kHex + ".jpeg").error().message, "invalid asset name");
}

TEST_F(AssetsTest, CommandsUseTheDataFolder) {
  ::setenv("APPDATA", root_.path().c_str(), 1);
  // Built after APPDATA is set, so the app cannot pick up the user's own data folder.
  testing::AppFixture fixture;
  const std::string name = name_of("GIF89a", "gif");
  // The eight base64 characters decode to the six bytes of GIF89a, whose digest gives the expected
  // name.
  EXPECT_EQ(fixture.call("save_asset", R"({"dataBase64":"R0lGODlh","mime":"image/gif"})"),
            "ok: \"http://tvasset.localhost/" + name + "\"");
  EXPECT_EQ(testing::read_file(root_ / "torvane" / "assets" / name), "GIF89a");
  EXPECT_EQ(fixture.call("read_asset_data_url", Body(*json::read_value("{\"name\":\"" + name + "\"}"))),
            "ok: \"data:image/gif;base64,R0lGODlh\"");
  // A path that leads out of the folder is refused as a name, before any file is read.
  EXPECT_EQ(fixture.call("read_asset_data_url", R"({"name":"../x.png"})"), "error: invalid asset name");
  ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace torvane
