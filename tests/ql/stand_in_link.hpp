#pragma once

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ql/ql.hpp"
#include "quillon/stand_in.hpp"
#include "remote_engine/callbacks.hpp"
#include "support/paired_links.hpp"

namespace vx::test {

// Connections for a Quillon client, served by the in-process stand-in.
class stand_in_link_t : public ql::ql_t::link_provider_t, public paired_links_t {
public:
  stand_in_link_t(boost::asio::io_context& io, testbed::quillon_stand_in_t& stand_in)
      : paired_links_t(io, [&stand_in](std::unique_ptr<io::message_stream_t> stream) { stand_in.serve(std::move(stream)); })
  {
  }

  void get_ql_link(callback_t callback) override { request(std::move(callback)); }
};

// The shell of a scan: serves the engine's region faults from the original
// content by writing it into the sparse copy, answers reads from the
// original, and records region updates.
class copy_filler_t : public remote_engine::callbacks_t {
public:
  copy_filler_t(std::string original, std::string copy_path) : original_(std::move(original)), copy_(std::move(copy_path)) {}

  zt::SupportedCallbacks supported_callbacks() override { return supported; }

  void region_fault(const regions_t& missed, regions_answer_t answer) override {
    regions_t swapped;
    // Opening with in and out together keeps the existing bytes, where out alone would truncate
    // the copy; the file must already exist.
    std::fstream copy(copy_, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& region : missed) {
      faults.push_back(std::to_string(region.offset()) + "+" + std::to_string(region.size()));
      copy.seekp(static_cast<std::streamoff>(region.offset()));
      copy.write(original_.data() + region.offset(), static_cast<std::streamsize>(region.size()));
      *swapped.Add() = region;
    }
    // The bytes must leave the stream's buffer before the answer, since its receiver may read the
    // copy at once.
    copy.flush();
    answer(0, swapped);
  }
  void region_update(std::uint64_t offset, const std::string& buf, status_answer_t answer) override {
    updates.push_back(std::to_string(offset) + ":" + buf);
    answer(0);
  }
  void open_file(const std::string& file, std::uint32_t, status_answer_t answer) override {
    opened.push_back(file);
    position_ = 0;
    answer(5);
  }
  void read_file(std::uint32_t file, std::uint32_t size, bytes_answer_t answer) override {
    if (file != 5) return answer(0xFFFFFFFFu, {});
    // substr shortens the last chunk: 10 bytes read by 4 give 4, 4, 2 and then an empty chunk with
    // return value 0.
    const std::string chunk = original_.substr(position_, size);
    position_ += chunk.size();
    answer(static_cast<std::uint32_t>(chunk.size()), chunk);
  }
  void close_file(std::uint32_t, status_answer_t answer) override { answer(0); }
  void print_virus(const std::string& name, std::uint32_t, status_answer_t answer) override {
    printed.push_back(name);
    answer(0);
  }
  void delete_file(const std::string& file, status_answer_t answer) override {
    deleted.push_back(file);
    answer(0);
  }

  zt::SupportedCallbacks supported;
  std::vector<std::string> faults;
  std::vector<std::string> updates;
  std::vector<std::string> opened;
  std::vector<std::string> printed;
  std::vector<std::string> deleted;

private:
  std::string original_;
  std::string copy_;
  std::size_t position_ = 0;
};

}  // namespace vx::test
