/*
 * Tests how the tovrel package argument becomes something to install: either a pip requirement
 * string kept as given, or a wheel file with its in-image path and SHA-256. For 'local', the wheel
 * is chosen from the checkout's dist directory by matching wheel tags against the Python version
 * and libc read from the base image name. The file also checks how SandboxError classifies error
 * chains.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sandbox/package_install.hpp"
#include "sandbox/sandbox_error.hpp"

namespace tovrel::sandbox {
namespace {

namespace fs = std::filesystem;

TEST(PackageInstallTest, ReadsTheImagesPythonTarget) {
  // The version comes from an X.Y in the image name, and alpine or musl in the name marks a musl
  // target.
  EXPECT_EQ(image_python_target("python:3.11-slim").value(), (PythonTarget{3, 11, false}));
  EXPECT_EQ(image_python_target("docker.io/library/python:3.12-alpine").value(), (PythonTarget{3, 12, true}));
  EXPECT_EQ(image_python_target("ghcr.io/x/py3.10-musl:latest").value(), (PythonTarget{3, 10, true}));
  EXPECT_EQ(image_python_target("python").error().full_text(),
            "could not determine the Python version of base image 'python' for tovrel_package='local'; use an official "
            "python:X.Y image or pass an explicit wheel path");
  EXPECT_EQ(parse_python_version("3.11-slim"), std::pair(3u, 11u));
  // "311" has no dot, so no version is read.
  EXPECT_EQ(parse_python_version("311"), std::nullopt);
}

TEST(PackageInstallTest, MatchesWheelsToTheTarget) {
  const PythonTarget glibc{3, 11, false};
  const PythonTarget musl{3, 11, true};
  struct Case {
    const char* name;
    PythonTarget target;
    int platform_rank;  // -1: no candidate
    int python_rank;
  };
  // Exact cpXY tags get python_rank 1 and abi3 gets 0, while manylinux and musllinux get
  // platform_rank 0 and plain linux 1. Abi3 built for a newer Python, the wrong libc,
  // architecture, package name or CPython version give no candidate.
  const Case cases[] = {
      {"tovrel-0.1-cp311-cp311-manylinux_2_17_x86_64.whl", glibc, 0, 1},
      {"tovrel-0.1-cp39-abi3-manylinux_2_17_x86_64.whl", glibc, 0, 0},
      {"tovrel-0.1-cp312-abi3-manylinux_2_17_x86_64.whl", glibc, -1, 0},
      {"tovrel-0.1-cp311-cp311-linux_x86_64.whl", glibc, 1, 1},
      {"tovrel-0.1-cp311-cp311-linux_x86_64.whl", musl, -1, 0},
      {"tovrel-0.1-cp311-cp311-musllinux_1_1_x86_64.whl", musl, 0, 1},
      {"tovrel-0.1-cp311-cp311-manylinux_2_17_aarch64.whl", glibc, -1, 0},
      {"other-0.1-cp311-cp311-manylinux_2_17_x86_64.whl", glibc, -1, 0},
      {"tovrel-0.1-cp310-cp310-manylinux_2_17_x86_64.whl", glibc, -1, 0},
  };
  for (const Case& c : cases) {
    const auto candidate = match_wheel_file(fs::path("/d") / c.name, c.target);
    ASSERT_EQ(candidate.has_value(), c.platform_rank >= 0) << c.name;
    if (candidate) EXPECT_EQ(std::pair(candidate->platform_rank, candidate->python_rank), std::pair(c.platform_rank, c.python_rank)) << c.name;
  }
}

TEST(PackageInstallTest, ResolvesRequirementsWheelPathsAndLocalCheckouts) {
  std::string pattern = (fs::temp_directory_path() / "tovrel-wheel-test-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  // root is laid out with CMakeLists.txt, pyproject.toml and python/tovrel/dist, so 'local' run
  // from a subdirectory finds the wheels.
  const fs::path dist = root / "python" / "tovrel" / "dist";
  fs::create_directories(dist);
  fs::create_directories(root / "sub" / "dir");
  std::ofstream(root / "CMakeLists.txt") << "";
  std::ofstream(root / "pyproject.toml") << "";
  std::ofstream(dist / "tovrel-0.1-cp311-cp311-manylinux_2_17_x86_64.whl") << "a";
  // The content abc makes the expected digest the SHA-256 of "abc", the value checked in
  // build_spec_test.
  std::ofstream(dist / "tovrel-0.1-cp39-abi3-manylinux_2_17_x86_64.whl") << "abc";
  // A directory named like a wheel, used to check that a wheel path must be a file.
  fs::create_directories(root / "dir.whl");

  // 'LOCAL' in capitals is not the local keyword, so it stays a pip spec, as does a URL.
  EXPECT_EQ(std::get<PipPackage>(resolve_wheel("LOCAL", "python:3.11").value()).spec, "LOCAL");
  EXPECT_EQ(std::get<PipPackage>(resolve_wheel("https://x/y.whl", "python:3.11").value()).spec, "https://x/y.whl");
  EXPECT_EQ(resolve_wheel((root / "none.whl").string(), "python:3.11").error().full_text(),
            "failed to resolve Tovrel wheel path " + (root / "none.whl").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(resolve_wheel((root / "dir.whl").string(), "python:3.11").error().short_text(),
            "Tovrel wheel path must point to a file: " + (root / "dir.whl").string());

  const fs::path previous = fs::current_path();
  fs::current_path(root / "sub" / "dir");
  auto local = resolve_wheel("local", "python:3.11-slim");
  // An explicit relative path is resolved against the current directory, and the image name does
  // not matter for it.
  auto relative = resolve_wheel("../../python/tovrel/dist/tovrel-0.1-cp39-abi3-manylinux_2_17_x86_64.whl", "x");
  // The parent of root lies outside the checkout.
  fs::current_path(root.parent_path());
  auto outside = resolve_wheel("local", "python:3.11-slim");
  // The working directory is restored before any assertion, so a failure cannot leave later tests
  // in root.
  fs::current_path(previous);

  const auto& wheel = std::get<WheelPackage>(local.value());
  EXPECT_EQ(wheel.source_path, dist / "tovrel-0.1-cp39-abi3-manylinux_2_17_x86_64.whl");
  // The wheel is copied under /opt/tovrel/packages, keeping its file name.
  EXPECT_EQ(wheel.install_path, "/opt/tovrel/packages/tovrel-0.1-cp39-abi3-manylinux_2_17_x86_64.whl");
  EXPECT_EQ(wheel.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit path to the same file gives an equal package, digest included.
  EXPECT_EQ(std::get<WheelPackage>(relative.value()), wheel);
  EXPECT_EQ(outside.error().full_text(),
            "tovrel_package='local' must be run from inside a Tovrel checkout or use an explicit wheel path");
  fs::remove_all(root);
}

TEST(SandboxErrorTest, ClassifiesChainsByTheirFirstOperatingSystemError) {
  // ENOENT in the chain becomes a missing docker CLI, while EACCES stays a build failure with its
  // context kept.
  const ErrorChain missing = ErrorChain::os_error(ENOENT).context("failed to invoke docker build");
  EXPECT_EQ(SandboxError::image_build_error(missing).to_string(),
            "docker command failed: docker CLI not found: failed to invoke docker build: No such file or directory (os error 2)");
  const ErrorChain denied = ErrorChain::os_error(EACCES).context("x");
  EXPECT_EQ(SandboxError::image_build_error(denied).to_string(), "sandbox image build failed: x: Permission denied (os error 13)");
  EXPECT_EQ(SandboxError::container_start_error(ErrorChain("docker run failed:\nstderr:\nbad")).to_string(),
            "sandbox container failed to start: docker run failed:\nstderr:\nbad");
  EXPECT_EQ(SandboxError::docker_command_error(ErrorChain("docker ps failed: x")).kind(), SandboxError::Kind::DockerCommand);
}

}  // namespace
}  // namespace tovrel::sandbox
