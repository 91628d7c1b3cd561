#pragma once

// Fake consumer drives, one route set each on its own FakeHttpServer, keeping
// files in memory and speaking the requests and answers the stores rely on:
//
// - FakeOneDrive: the Microsoft identity platform's token endpoint and Graph
//   v1.0 (items of the application folder by path, simple PUT, upload sessions,
//   children pages with next links, quota, owner, delete of files and folders).
// - FakeGoogleDrive: Google's token endpoint and Drive v3 (files of
//   appDataFolder by id, several files under one name, search by name, paged
//   listing, multipart upload, about).
// - FakeDropbox: Dropbox's token endpoint, API host (delete_v2, list_folder
//   with cursors, space usage, current account) and content host (download,
//   upload); both hosts are this one server.
//
// The base URL of each serves every host of its provider. Scripted failures
// and the request log are the server's (server()); the log has no body for an
// upload over 64 KiB (Dropbox: for any upload), which the fake keeps as received.
// Safe for concurrent use.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_http_server.hpp"
#include "tests/fakes/fake_oauth.hpp"

namespace velmora::testing {

// A stored file's content, shared with the downloads being sent: a download
// takes the pointer under the fake's lock and sends the bytes off it, and an
// upload replaces the pointer, never the bytes a download is sending.
using StoredBytes = std::shared_ptr<const std::string>;

class FakeOneDrive {
 public:
  FakeOneDrive();
  FakeHttpServer& server() { return server_; }
  FakeOAuth& oauth() { return oauth_; }
  ScriptedAnswers& script() { return script_; }
  std::string base_url() const { return server_.base_url(); }

  // Paths relative to the application folder, '/'-separated.
  std::map<std::string, std::string> files() const;
  void put_file(const std::string& path, std::string bytes);
  // Children per page (the client's $top when larger).
  void set_page_size(std::size_t n);
  // The body of the quota answer's "quota" member, as JSON text.
  void set_quota_json(std::string json);
  void set_owner_json(std::string json);
  std::size_t open_sessions() const;

 private:
  FakeResponse children(const FakeRequest& req, const std::string& folder, std::size_t offset,
                        std::size_t top);

  // Every route answers a scripted answer first.
  void route(const std::string& method, const std::string& pattern, FakeHandler handler);

  FakeHttpServer server_;
  FakeOAuth oauth_;
  ScriptedAnswers script_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, StoredBytes> files_;
  struct Session {
    std::string path;
    std::string data;
    std::uint64_t total = 0;
    bool busy = false;  // a piece is being copied off the lock
  };
  std::map<std::string, Session> sessions_;
  std::uint64_t next_session_ = 0;
  std::size_t page_size_ = 999;
  std::string quota_json_ = R"({"used":123,"total":1000000})";
  std::string owner_json_ = R"({"user":{"displayName":"Ada Lovelace"}})";
};

class FakeGoogleDrive {
 public:
  FakeGoogleDrive();
  FakeHttpServer& server() { return server_; }
  FakeOAuth& oauth() { return oauth_; }
  ScriptedAnswers& script() { return script_; }
  std::string base_url() const { return server_.base_url(); }

  struct File {
    std::string id;
    std::string name;
    std::string bytes;
    std::uint64_t created = 0;
  };
  // In creation order.
  std::vector<File> files() const;
  std::size_t count_named(const std::string& name) const;
  // Adds a file as another client would; returns its id.
  std::string add_file(const std::string& name, std::string bytes);
  void set_page_size(std::size_t n);
  void set_about_json(std::string json);
  // The next n uploads store their file and then answer 500, as when an
  // answer is lost on its way back.
  void lose_upload_answers(std::size_t n);

 private:
  // Every route answers a scripted answer first.
  void route(const std::string& method, const std::string& pattern, FakeHandler handler);

  FakeHttpServer server_;
  FakeOAuth oauth_;
  struct Entry {
    std::string id;
    std::string name;
    StoredBytes bytes;
    std::uint64_t created = 0;
  };

  ScriptedAnswers script_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<Entry> files_;
  std::uint64_t next_id_ = 0;
  std::size_t page_size_ = 1000;
  std::size_t lost_answers_ = 0;
  std::string about_json_ = R"({"storageQuota":{"usage":"1234","limit":"15000000000"},)"
                            R"("user":{"emailAddress":"ada@example.com","displayName":"Ada"}})";
};

class FakeDropbox {
 public:
  FakeDropbox();
  FakeHttpServer& server() { return server_; }
  FakeOAuth& oauth() { return oauth_; }
  ScriptedAnswers& script() { return script_; }
  std::string base_url() const { return server_.base_url(); }

  // Paths as Dropbox shows them ("/disks/...").
  std::map<std::string, std::string> files() const;
  void put_file(const std::string& path, std::string bytes);
  void set_page_size(std::size_t n);
  void set_usage_json(std::string json);
  void set_account_json(std::string json);

 private:
  FakeResponse list_page(const std::string& folder, std::size_t offset);

  // Every route answers a scripted answer first.
  void route(const std::string& method, const std::string& pattern, FakeHandler handler);

  FakeHttpServer server_;
  FakeOAuth oauth_;
  ScriptedAnswers script_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, StoredBytes> files_;
  std::size_t page_size_ = 500;
  std::string usage_json_ = R"({"used":123,"allocation":{".tag":"individual","allocated":456}})";
  std::string account_json_ =
      R"({"name":{"display_name":"Ada Lovelace"},"email":"ada@example.com"})";
};

}  // namespace velmora::testing
