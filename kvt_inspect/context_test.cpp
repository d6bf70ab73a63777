/*
 * Checks the switches and the reading of machine classes. The file cases build a MachineClasses on
 * a temporary path, so they do not depend on the machine's own list. Only the last test uses the
 * real path, and it compares addresses rather than contents.
 */
#include "kvt_inspect/context.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace kvt_inspect::context {
namespace {

TEST(Switches, StartValuesAndSetters) {
    // These hold only if nothing in the process has changed a switch earlier; the end of the test
    // leaves all three at their start values.
    EXPECT_FALSE(is_devel_mode());
    EXPECT_TRUE(create_text_output());
    EXPECT_TRUE(create_data_output());

    set_devel_mode();
    EXPECT_TRUE(is_devel_mode());
    set_devel_mode(false);
    EXPECT_FALSE(is_devel_mode());

    set_create_text_output(false);
    EXPECT_FALSE(create_text_output());
    set_create_text_output();
    EXPECT_TRUE(create_text_output());

    set_create_data_output(false);
    EXPECT_FALSE(create_data_output());
    set_create_data_output();
    EXPECT_TRUE(create_data_output());
}

class MachineClassesTest : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs apart.
        dir = std::filesystem::temp_directory_path() /
              ("machine_classes_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        file = dir / "machine_classes.list";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void write(const std::string& content) { std::ofstream(file, std::ios::binary) << content; }

    std::filesystem::path dir;
    std::filesystem::path file;
};

TEST_F(MachineClassesTest, MissingOrEmptyFileGivesNoClasses) {
    EXPECT_TRUE(MachineClasses(file).get().empty());
    write("");
    // A new object is needed here, as each one keeps the first list it read.
    EXPECT_TRUE(MachineClasses(file).get().empty());
}

TEST_F(MachineClassesTest, LinesKeptUnchanged) {
    write("\n");
    // A lone line end is one empty line, not an empty list.
    EXPECT_EQ(MachineClasses(file).get(), std::vector<std::string>{""});
    write(" laptop \n\ndeveloper\n");
    EXPECT_EQ(MachineClasses(file).get(), (std::vector<std::string>{" laptop ", "", "developer"}));
}

TEST_F(MachineClassesTest, FirstSuccessfulReadIsKept) {
    MachineClasses classes(file);
    EXPECT_TRUE(classes.get().empty());
    write("ci\n");
    // The missing file already counted as a successful read, so the new content is not seen.
    EXPECT_TRUE(classes.get().empty());

    MachineClasses other(file);
    EXPECT_EQ(other.get(), std::vector<std::string>{"ci"});
    std::filesystem::remove(file);
    EXPECT_EQ(other.get(), std::vector<std::string>{"ci"});
}

TEST_F(MachineClassesTest, ReadFailureIsNotKept) {
    // A directory in place of the file cannot be read as text.
    std::filesystem::create_directory(file);
    MachineClasses classes(file);
    EXPECT_ANY_THROW(classes.get());
    std::filesystem::remove(file);
    write("student\n");
    // The throw left nothing remembered, so the same object reads the file now.
    EXPECT_EQ(classes.get(), std::vector<std::string>{"student"});
}

TEST(GetMachineClasses, SameListEveryCall) {
    const auto& first = get_machine_classes();
    EXPECT_EQ(&first, &get_machine_classes());
}

}  // namespace
}  // namespace kvt_inspect::context
