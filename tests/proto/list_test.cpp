/*
 * Exercises the list records and the scan report through parsing, merging, copying, clearing and
 * writing back. Most tests decode hex with parse_whole, look at the typed fields and then compare
 * the re-encoded bytes, since numbers an enumeration does not define are absent from the typed
 * view but present in the output. The remaining tests cover empty lists, required sub-lists and
 * the way a merge treats single, repeated and nested fields.
 */
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "list.pb.h"
#include "scan_report.pb.h"
#include "proto/wire.hpp"

namespace {

using google::protobuf::util::MessageDifferencer;
using vx::test::from_hex;
using vx::test::parse_whole;
using vx::test::to_hex;

// Returns just the recognised values as plain integers; undefined numbers sit among the unknown
// fields and do not show up here.
std::vector<int> items(const zt::UrlCategoryList& list)
{
  return {list.item().begin(), list.item().end()};
}

TEST(url_category_list, unpacked_and_packed_forms_parse_alike)
{
  zt::UrlCategoryList unpacked;
  zt::UrlCategoryList packed;
  // Hex 63 is 99, which UrlCategory does not define, so the items come out as 3 and 5.
  ASSERT_TRUE(parse_whole(unpacked, from_hex("08 03 08 63 08 05")));
  ASSERT_TRUE(parse_whole(packed, from_hex("0A 03 03 63 05")));
  EXPECT_EQ(items(unpacked), (std::vector<int>{3, 5}));
  EXPECT_EQ(items(packed), (std::vector<int>{3, 5}));
  // The comparison takes in unknown fields, so 99 must be stored in the same form whichever
  // encoding it came from.
  EXPECT_TRUE(MessageDifferencer::Equals(unpacked, packed));
  EXPECT_EQ(to_hex(unpacked.SerializeAsString()), "08 03 08 05 08 63");
  EXPECT_EQ(to_hex(packed.SerializeAsString()), "08 03 08 05 08 63");
}

TEST(url_category_list, negative_value_written_back_as_ten_byte_varint)
{
  // Both inputs hold -5, first with its own tag and then as a packed run of length ten.
  for (const char* input : {"08 FB FF FF FF FF FF FF FF FF 01", "0A 0A FB FF FF FF FF FF FF FF FF 01"}) {
    zt::UrlCategoryList list;
    ASSERT_TRUE(parse_whole(list, from_hex(input))) << input;
    EXPECT_EQ(list.item_size(), 0);
    const std::string out = list.SerializeAsString();
    EXPECT_EQ(to_hex(out), "08 FB FF FF FF FF FF FF FF FF 01");
    // One tag byte plus the ten-byte varint.
    EXPECT_EQ(out.size(), 11u);
  }
}

TEST(url_category_list, clear_drops_undefined_values_and_copy_keeps_them)
{
  zt::UrlCategoryList list;
  // 18 is undefined and 3 is defined, so the record holds one unknown field and one item.
  ASSERT_TRUE(parse_whole(list, from_hex("08 12 08 03")));
  zt::UrlCategoryList copy(list);
  EXPECT_EQ(to_hex(copy.SerializeAsString()), "08 03 08 12");
  list.Clear();
  EXPECT_EQ(list.ByteSizeLong(), 0u);
}

TEST(url_category_list, merge_appends_unknowns_and_items)
{
  zt::UrlCategoryList into;
  ASSERT_TRUE(parse_whole(into, from_hex("08 01 08 13")));
  zt::UrlCategoryList from;
  ASSERT_TRUE(parse_whole(from, from_hex("08 12 08 02")));
  into.MergeFrom(from);
  EXPECT_EQ(items(into), (std::vector<int>{1, 2}));
  // Known items come first, then the unknowns: the target's own 19 before the merged 18, appended
  // rather than sorted.
  EXPECT_EQ(to_hex(into.SerializeAsString()), "08 01 08 02 08 13 08 12");
}

TEST(string_list, merge_appends_and_copy_replaces)
{
  zt::StringList ab;
  ab.add_item("a");
  ab.add_item("b");
  zt::StringList c;
  c.add_item("c");

  zt::StringList merged(ab);
  // A merge adds to a repeated field, whereas the CopyFrom further down clears the target first.
  merged.MergeFrom(c);
  EXPECT_EQ(std::vector<std::string>(merged.item().begin(), merged.item().end()),
            (std::vector<std::string>{"a", "b", "c"}));

  zt::StringList copied(ab);
  copied.CopyFrom(c);
  EXPECT_EQ(std::vector<std::string>(copied.item().begin(), copied.item().end()), (std::vector<std::string>{"c"}));

  zt::StringList self(ab);
  self.Swap(&self);
  EXPECT_EQ(self.SerializeAsString(), ab.SerializeAsString());
}

TEST(string_list, non_utf8_item_is_kept)
{
  // The bytes FF C3 28 are not valid UTF-8, yet they must pass through unchanged.
  zt::StringList list;
  ASSERT_TRUE(parse_whole(list, from_hex("0A 03 FF C3 28")));
  EXPECT_EQ(list.item(0), from_hex("FF C3 28"));
  EXPECT_EQ(to_hex(list.SerializeAsString()), "0A 03 FF C3 28");
}

TEST(empty_lists, encode_as_nothing_and_parse_back)
{
  const google::protobuf::Message* prototypes[] = {
      &zt::StringList::default_instance(),     &zt::StringBytesPairList::default_instance(),
      &zt::PathList::default_instance(),       &zt::IPAddressList::default_instance(),
      &zt::IPSocketList::default_instance(),   &zt::IPNetworkList::default_instance(),
      &zt::AnySocketList::default_instance(),  &zt::UrlCategoryList::default_instance(),
      &zt::VirusTypeList::default_instance(),  &zt::VirusList::default_instance(),
      &zt::ProtocolList::default_instance(),   &zt::StringPairList::default_instance(),
      &zt::ConnectionMatchList::default_instance(), &zt::DNSxLList::default_instance()};
  // None of these types has a required field, so empty input is a complete record, unlike IPList
  // in the next test.
  for (const auto* prototype : prototypes) {
    std::unique_ptr<google::protobuf::Message> list(prototype->New());
    EXPECT_EQ(list->SerializeAsString(), "") << prototype->GetTypeName();
    EXPECT_TRUE(parse_whole(*list, "")) << prototype->GetTypeName();
  }
}

TEST(ip_list, needs_both_sub_lists)
{
  zt::IPList list;
  EXPECT_FALSE(list.IsInitialized());
  EXPECT_EQ(list.SerializePartialAsString(), "");
  // Reading an unset sub-list gives the default instance and does not mark it present; calling the
  // mutable accessor does, even if nothing is added.
  EXPECT_EQ(list.net_list().network_size(), 0);
  EXPECT_FALSE(list.has_net_list());
  list.mutable_net_list();
  list.mutable_addr_list();
  EXPECT_TRUE(list.IsInitialized());
  list.Clear();
  EXPECT_FALSE(list.has_net_list());
  EXPECT_FALSE(list.has_addr_list());
}

TEST(scan_report, packer_type_packed_and_unpacked_alike)
{
  zt::ScanReport unpacked;
  zt::ScanReport packed;
  ASSERT_TRUE(parse_whole(unpacked, from_hex("0A 01 66 90 03 03 90 03 07")));
  ASSERT_TRUE(parse_whole(packed, from_hex("0A 01 66 92 03 02 03 07")));
  EXPECT_TRUE(MessageDifferencer::Equals(unpacked, packed));
  EXPECT_EQ(packed.packer_type_size(), 2);
}

TEST(scan_report, unknown_error_number_reads_as_absent)
{
  zt::ScanReport report;
  // 38 0B is error number 11, which ScanError does not define, so it is kept as an unknown field.
  ASSERT_TRUE(parse_whole(report, from_hex("0A 01 66 38 0B")));
  EXPECT_FALSE(report.has_error());
  EXPECT_EQ(to_hex(report.SerializeAsString()), "0A 01 66 38 0B");
}

TEST(scan_report, merge_appends_repeated_and_merges_archive)
{
  zt::ScanReport into;
  into.set_object("a");
  into.add_log("1");
  into.mutable_archive()->set_type(zt::QL_MAIL);
  zt::ScanReport from;
  from.set_object("b");
  from.add_log("2");
  from.mutable_archive()->set_name("n");
  from.add_item()->set_object("c");
  // A merge overwrites single fields that the source has set, appends repeated ones and merges
  // nested records field by field, so the archive ends up with the type from one side and the name
  // from the other.
  into.MergeFrom(from);
  EXPECT_EQ(into.object(), "b");
  EXPECT_EQ(into.log_size(), 2);
  EXPECT_EQ(into.archive().type(), zt::QL_MAIL);
  EXPECT_EQ(into.archive().name(), "n");
  EXPECT_EQ(into.item_size(), 1);
}

}  // namespace
