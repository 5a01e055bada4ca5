/*
 * Fixes how an application id and a user id turn into a container name and a compose directory.
 * The container is the uid, the id without its dots, and "-app-1"; the directory is uid@id joined
 * to a base path.
 */
#include <gtest/gtest.h>

#include "containers/containers.h"

namespace tandrel {
namespace {

TEST(Naming, ContainerAndComposeDir) {
  struct Case {
    std::string appid, uid;
    bool multi;
    std::string container, dir;
  } cases[] = {
      {"a.b.c", "", false, "abc-app-1", "/qrlapp/run/qrl-docker/compose/a.b.c"},
      {"a.b.c", "7", true, "7abc-app-1", "/qrlapp/run/qrl-docker/compose/7@a.b.c"},
      {"a.b.c", "", true, "abc-app-1", "/qrlapp/run/qrl-docker/compose/@a.b.c"},
      // A user id without the multi-instance switch changes neither name.
      {"a.b.c", "7", false, "abc-app-1", "/qrlapp/run/qrl-docker/compose/a.b.c"},
      {"plain", "", false, "plain-app-1", "/qrlapp/run/qrl-docker/compose/plain"},
      {"..a..b.", "u.1", true, "u.1ab-app-1", "/qrlapp/run/qrl-docker/compose/u.1@..a..b."},
      // The join is cleaned lexically.
      {"", "", false, "-app-1", "/qrlapp/run/qrl-docker/compose"},
      {".", "", false, "-app-1", "/qrlapp/run/qrl-docker/compose"},
      {"..", "", false, "-app-1", "/qrlapp/run/qrl-docker"},
      {"x/", "", false, "x/-app-1", "/qrlapp/run/qrl-docker/compose/x"},
      {"x//./y", "", false, "x///y-app-1", "/qrlapp/run/qrl-docker/compose/x/y"},
      {"../../../../../etc", "", false, "/////etc-app-1", "/etc"},
  };
  // For "../../../../../etc" the container name loses only the dots and keeps five slashes. In the
  // path, four ".." use up the base's four parts, the fifth stays at the root, and "/etc" remains.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appid + " uid=" + c.uid + (c.multi ? " multi" : ""));
    EXPECT_EQ(ToAppContainerName(c.appid, c.uid, c.multi), c.container);
    EXPECT_EQ(ToAppComposeDirPath(c.appid, c.uid, c.multi), c.dir);
  }
}

// The base is cleaned along with the rest, and a relative base stays relative.
TEST(Naming, ComposeBaseIsAParameter) {
  EXPECT_EQ(ToAppComposeDirPath("a.b", "9", true, "/srv//compose/"), "/srv/compose/9@a.b");
  EXPECT_EQ(ToAppComposeDirPath("a.b", "", false, "rel/./base"), "rel/base/a.b");
}

}  // namespace
}  // namespace tandrel
