/*
 * Drives the Drive calls against a fake Google server and checks both what they return and what
 * they sent. A test seeds files and folders in the fake, or overrides its replies with intercept,
 * then calls a function with the access token. The server keeps the requests it got, so the tests
 * can also pin down escaping, page counts and the HTTP methods used. An interceptor that returns
 * nullopt hands the request on to the fake's normal handling, which lets a test break one step of
 * a longer exchange.
 */
#include "cloud/drive_api.hpp"

#include <gtest/gtest.h>

#include "cloud/google_client.hpp"
#include "google_fakes.hpp"
#include "support/fake_google.hpp"
#include "support/fake_server.hpp"

namespace kestrin {
namespace {

using nlohmann::json;
using test::FakeGoogle;
using test::FakeNetwork;
using test::FakeReply;
using test::FakeRequest;
using test::FakeServer;

const std::string kToken = FakeGoogle::kAccessToken;

class DriveApiTest : public ::testing::Test {
 protected:
  test::GoogleFakes fakes;
  // The two references point into fakes, so fakes has to be declared above them: members are
  // initialised in declaration order.
  FakeServer& server = fakes.server;
  FakeGoogle& google = fakes.google;

  // Filters the server's log by HTTP method and keeps its order. Nothing here clears that log, so
  // a count covers the whole test so far, including lookups made by earlier calls.
  std::vector<FakeRequest> requests(const std::string& method) const {
    std::vector<FakeRequest> out;
    for (auto& r : server.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
};

TEST(DriveCounts, DecimalTextsOnly) {
  // The largest 64-bit value still parses and one more is an overflow, which gives no value rather
  // than a wrapped or capped one. One leading plus is accepted, but it needs digits after it.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(parse_drive_count(text), n) << text;
}

TEST_F(DriveApiTest, ListingFollowsEveryPageInOrder) {
  const std::string folder = google.add_folder("Git", "root");
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    names.push_back("bundle-" + std::to_string(i));
    google.add_file(names.back(), folder, std::string(100 + i, 'b'));
  }
  const std::string sub = google.add_folder("sub", folder);
  google.set_trashed(google.add_file("trashed", folder, "t"), true);
  google.add_file("elsewhere", "root", "e");
  // Six live children at two a page make three pages, hence the three GETs counted below; the
  // trashed file and the one in root must not add to them.
  google.set_page_size(2);

  auto listed = drive_list_folder(kToken, folder);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ((*listed)[i].name, names[i]);
    EXPECT_EQ((*listed)[i].size, 100u + i);
    EXPECT_FALSE((*listed)[i].folder);
  }
  EXPECT_EQ((*listed)[5], (DriveFile{sub, "sub", 0, true}));  // a folder has no size
  EXPECT_EQ(requests("GET").size(), 3u);

  // A failure on the second page is the whole result.
  google.intercept([](const FakeRequest& r) -> std::optional<FakeReply> {
    // The first request carries no page token and is answered normally, so two good entries are
    // already in hand when the error comes.
    if (r.target.find("pageToken=") == std::string::npos) return std::nullopt;
    return FakeGoogle::error_reply(500, "Backend Error");
  });
  auto failed = drive_list_folder(kToken, folder);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Google meldet Fehler 500: Backend Error");
}

TEST_F(DriveApiTest, ListingReadsWhatDriveSendsAndNothingElse) {
  google.intercept([](const FakeRequest&) {
    return FakeReply::json(R"({"files":[
      {"id":"a","name":"plus","size":"+7","mimeType":"application/octet-stream"},
      {"id":"b","name":"huge","size":"18446744073709551616"},
      {"id":"c","size":"12a","mimeType":"application/vnd.google-apps.folder"},
      {"name":"doc","mimeType":"application/vnd.google-apps.document"},
      {"id":5,"name":"number id","size":9},
      "not an object"]})");
  });
  auto listed = drive_list_folder(kToken, "parent");
  ASSERT_TRUE(listed.ok()) << listed.error();
  // One entry comes out for each element of the array, even for the bare string. A field of the
  // wrong type reads as empty: "+7" gives 7, while an overflowing text, "12a" and the number 9 all
  // give size 0.
  EXPECT_EQ(*listed, (std::vector<DriveFile>{{"a", "plus", 7, false},
                                             {"b", "huge", 0, false},
                                             {"c", "", 0, true},
                                             {"", "doc", 0, false},
                                             {"", "number id", 0, false},
                                             {"", "", 0, false}}));

  // A 2xx body that is no JSON is an empty listing.
  google.intercept([](const FakeRequest&) { return FakeReply::text("<html>"); });
  auto empty = drive_list_folder(kToken, "parent");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(DriveApiTest, QueriesEscapeTheirLiteralsAndWrongTokensGetTheAccessText) {
  const std::string folder = google.add_folder("O'Brien\\x", "root");
  // The name holds one quote and one backslash. Both get a backslash in the query, giving name =
  // 'O\'Brien\\x' before percent-encoding, where %27 is the quote and %5C the backslash.
  auto found = drive_ensure_folder(kToken, "O'Brien\\x", std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, folder);
  EXPECT_TRUE(requests("POST").empty());
  // The fake parses the query strictly: it found the folder only because the literal was escaped right.
  EXPECT_NE(requests("GET").at(0).target.find("name%20%3D%20%27O%5C%27Brien%5C%5Cx%27"), std::string::npos)
      << requests("GET").at(0).target;

  auto refused = drive_list_folder("ya29.wrong", folder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Google-Zugang abgelaufen oder widerrufen – bitte das Drive-Konto neu verbinden.");
}

TEST_F(DriveApiTest, AliveTrashedGoneAndFailing) {
  const std::string alive = google.add_file("a", "root", "a");
  const std::string trashed = google.add_file("t", "root", "t");
  google.set_trashed(trashed, true);
  EXPECT_EQ(drive_item_alive(kToken, alive).value(), true);
  EXPECT_EQ(drive_item_alive(kToken, trashed).value(), false);
  // An id the fake does not know answers false just like a trashed one, so a caller can treat both
  // as gone.
  EXPECT_EQ(drive_item_alive(kToken, "never-there").value(), false);

  // An id edited in the state file stays one path segment of the files resource.
  EXPECT_EQ(drive_item_alive(kToken, "../../about?x=1#y").value(), false);
  EXPECT_EQ(server.requests().back().target, "/drive/v3/files/..%2F..%2Fabout%3Fx%3D1%23y?fields=id,trashed");

  google.intercept(
      [](const FakeRequest&) { return FakeGoogle::error_reply(403, "Insufficient Permission"); });
  // A refused request is an error, not false: read as false, it would make a file that still
  // exists look gone.
  auto forbidden = drive_item_alive(kToken, alive);
  ASSERT_FALSE(forbidden.ok());
  EXPECT_EQ(forbidden.error(), "Google verweigert den Zugriff (Insufficient Permission)");
}

TEST_F(DriveApiTest, QuotaReadsDecimalTexts) {
  struct Case {
    json quota;
    DriveQuota read;
  };
  // The limit is the one optional figure: absent or unreadable, it stays without a value, so "no
  // limit" cannot be confused with a limit of zero. Unreadable usage falls back to 0.
  const std::vector<Case> cases = {
      {{{"limit", "16106127360"}, {"usage", "1073741824"}, {"usageInDriveTrash", "5"}},
       {16106127360u, 1073741824u, 5}},
      {{{"usage", "10"}, {"usageInDriveTrash", "0"}}, {std::nullopt, 10, 0}},
      {{{"limit", ""}, {"usage", "x"}}, {std::nullopt, 0, 0}},
      {{{"limit", 100}, {"usage", 10}}, {std::nullopt, 0, 0}},  // numbers are not what Drive sends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quota.dump());
    google.set_quota(c.quota);
    auto read = drive_read_quota(kToken);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, c.read);
  }
  EXPECT_EQ(server.requests().back().target,
            "/drive/v3/about?fields=storageQuota(limit,usage,usageInDriveTrash)");
}

TEST_F(DriveApiTest, TrashingNeverDeletes) {
  const std::string file = google.add_file("old.bundle", "root", "x");
  ASSERT_TRUE(drive_trash_file(kToken, file).ok());
  EXPECT_TRUE(google.item(file)->trashed);
  auto gone = drive_trash_file(kToken, "unknown/id");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "In Google Drive nicht (mehr) gefunden.");
  // Both calls sent their PATCH; the second failed on the reply. The slash in its id is escaped,
  // so it cannot become another path level.
  EXPECT_EQ(requests("PATCH").size(), 2u);
  EXPECT_EQ(requests("PATCH").back().path(), "/drive/v3/files/unknown%2Fid");
  EXPECT_EQ(requests("PATCH").back().header("Content-Type"), "application/json");
  EXPECT_TRUE(requests("DELETE").empty());
  EXPECT_TRUE(google.delete_attempts().empty());
}

TEST_F(DriveApiTest, EnsureFolderFindsMakesOrFails) {
  const std::string kestrin = google.add_folder("Kestrin", "root");
  google.set_trashed(google.add_folder("github.com", kestrin), true);

  auto found = drive_ensure_folder(kToken, "Kestrin", std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, kestrin);

  // The trashed folder does not count: a new one is made in the parent, named plainly.
  auto made = drive_ensure_folder(kToken, "github.com", kestrin);
  ASSERT_TRUE(made.ok()) << made.error();
  auto folder = google.item(*made);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->name, "github.com");
  EXPECT_EQ(folder->parents, std::vector<std::string>{kestrin});
  EXPECT_EQ(folder->mime_type, test::kFakeFolderMime);
  ASSERT_EQ(requests("POST").size(), 1u);
  EXPECT_EQ(json::parse(requests("POST")[0].body), (json{{"name", "github.com"},
                                                         {"mimeType", test::kFakeFolderMime},
                                                         {"parents", json::array({kestrin})}}));

  // Three successful replies without a usable id: no field, no JSON, a number. Lookups still reach
  // the fake, which has no Releases folder, so the call gets as far as creating one.
  for (const char* reply : {"{}", "not json", R"({"id":42})"}) {
    SCOPED_TRACE(reply);
    google.intercept([reply](const FakeRequest& r) -> std::optional<FakeReply> {
      if (r.method != "POST") return std::nullopt;
      return FakeReply::json(reply);
    });
    auto none = drive_ensure_folder(kToken, "Releases", kestrin);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Ordner in Drive nicht angelegt.");
  }
}

}  // namespace
}  // namespace kestrin
