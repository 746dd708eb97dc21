// Files whose EXIF Orientation sits where readers disagree, imported with the real importer:
// the size the listing shows, the thumbnail and the information panel's size agree with each
// other and with how libvips turns the file.
#include "routes/images/imported_library_fixture.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <vips/vips8>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs each placement from write_orientation_placements through import and HTTP, taking libvips'
// autorot as the reference for whether the file is turned. The expected sizes all derive from
// placed.turned, so a wrong flag in the fixture shows up at the libvips check before the program's
// own answers are compared.
class OrientationPlacements : public test::ImportedLibraryTest {};

TEST_F(OrientationPlacements, ListingThumbnailAndPanelAgree) {
  const fs::path folder = add_directory(1);
  const fs::path scratch = media_ / "scratch";
  fs::create_directories(scratch);
  const auto placements = test::write_orientation_placements(folder);
  for (const auto& placed : placements) import(1, folder / placed.name);
  auto client = server_.client();
  // per_page must be at least the number of placements, or the size check below fails.
  const json listed = get("/api/images?directory_id=1&per_page=50");
  ASSERT_EQ(listed["images"].size(), placements.size()) << listed.dump();
  for (const auto& placed : placements) {
    SCOPED_TRACE(placed.name);
    const fs::path file = folder / placed.name;
    // The files are stored 40 by 30; a quarter turn swaps the sides.
    const std::pair<int, int> shown = placed.turned ? std::pair(30, 40) : std::pair(40, 30);
    const vips::VImage turned = vips::VImage::new_from_file(file.c_str()).autorot();
    EXPECT_EQ(std::pair(turned.width(), turned.height()), shown) << "libvips turns it otherwise";

    const json* item = nullptr;
    for (const json& i : listed["images"]) {
      // The pointer refers into listed, which outlives the loop and is const.
      if (i["original_filename"] == placed.name) item = &i;
    }
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::pair((*item)["width"].get<int>(), (*item)["height"].get<int>()), shown);

    const auto thumbnail = client.get((*item)["thumbnail_url"].get<std::string>());
    ASSERT_EQ(thumbnail.status, 200) << thumbnail.body;
    test::write_file(scratch / "thumb.webp", thumbnail.body);
    const auto small = test::read_image(scratch / "thumb.webp");
    // The longer side becomes 400: 40 by 30 grows tenfold to 400 by 300, or 300 by 400 when
    // turned.
    EXPECT_EQ(std::pair(small.width, small.height),
              placed.turned ? std::pair(300, 400) : std::pair(400, 300));

    // The path holds slashes, so it is percent-encoded before it goes into the query.
    const json panel = get("/api/settings/util/dimensions?file_path=" +
                           boost::urls::encode(file.string(), boost::urls::unreserved_chars));
    EXPECT_EQ(std::pair(panel["width"].get<int>(), panel["height"].get<int>()), shown)
        << panel.dump();
  }
}

}  // namespace
}  // namespace varnica::routes::images
