// Exclusion tags (the signature test and the tag path built from a
// directory name) and the trailing-slash rule for directory names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/write/create.h"

namespace {

struct temp_dir {
  std::string path;
  temp_dir() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/write-tags-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
  // Mode "wb" truncates, so calling it again with the same name replaces the content; the
  // exclusion tag test depends on this to change TAGC. The returned path can be passed straight to
  // the function under test.
  std::string file(const char *name, const std::string &content) const {
    std::string p = path + "/" + name;
    FILE *f = std::fopen(p.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return p;
  }
};

const std::string SIGNATURE = "Signature: 8a477f597d28d172789f06886806bc55";

TEST(Cachedir, SignatureMustBeThe43FirstBytes) {
  temp_dir d;
  // The signature ends in 5, so 42 of its characters plus a 6 have the right length and differ
  // only in the last byte.
  struct { const char *name; std::string content; bool expected; } cases[] = {
      {"exact", SIGNATURE, true},
      {"with-newline", SIGNATURE + "\n# comment\n", true},
      {"short", SIGNATURE.substr(0, 42), false},
      {"one-byte-off", SIGNATURE.substr(0, 42) + "6", false},
      {"empty", "", false},
      {"leading-space", " " + SIGNATURE, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(cachedir_file_p(d.file(c.name, c.content).c_str()), c.expected) << c.name;
  // A file that can't be opened counts as not being a cache directory tag.
  EXPECT_FALSE(cachedir_file_p((d.path + "/missing").c_str()));
}

TEST(ExclusionTags, PathGetsOneSlashAndLastTagWins) {
  temp_dir d;
  d.file("TAGU", "");
  d.file("TAGC", "");
  const char *tag = nullptr;
  // Both files exist already, but no tag is registered yet. This check therefore has to come
  // before the first add_exclusion_tag.
  EXPECT_EQ(check_exclusion_tags(d.path.c_str(), &tag), EXCLUSION_TAG_NONE);

  add_exclusion_tag("TAGC", EXCLUSION_TAG_CONTENTS, nullptr);
  add_exclusion_tag("TAGU", EXCLUSION_TAG_UNDER, nullptr);
  // Both tags match now, and the one added later decides.
  EXPECT_EQ(check_exclusion_tags(d.path.c_str(), &tag), EXCLUSION_TAG_UNDER);
  EXPECT_STREQ(tag, "TAGU");
  // A directory given with its trailing slash finds the same tag.
  std::string with_slash = d.path + "/";
  EXPECT_EQ(check_exclusion_tags(with_slash.c_str(), &tag), EXCLUSION_TAG_UNDER);

  // A tag whose predicate says no does not count; the next one does.
  add_exclusion_tag("TAGC", EXCLUSION_TAG_ALL, cachedir_file_p);
  // TAGC is still empty, so cachedir_file_p rejects it and the result stays with TAGU.
  EXPECT_EQ(check_exclusion_tags(d.path.c_str(), &tag), EXCLUSION_TAG_UNDER);
  // Rewriting TAGC with the signature makes the predicate accept it, and the newest tag takes
  // over.
  d.file("TAGC", SIGNATURE);
  EXPECT_EQ(check_exclusion_tags(d.path.c_str(), &tag), EXCLUSION_TAG_ALL);
  EXPECT_STREQ(tag, "TAGC");
}

TEST(EnsureSlash, ExactlyOneTrailingSlash) {
  // A name made only of slashes keeps one, so "///" becomes "/" and not an empty string.
  struct { const char *in, *out; } cases[] = {
      {"dir", "dir/"}, {"dir/", "dir/"}, {"dir///", "dir/"},
      {"/", "/"}, {"///", "/"}, {"a/b", "a/b/"},
  };
  for (const auto &c : cases) {
    std::string s = c.in;
    ensure_slash(&s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

}  // namespace
