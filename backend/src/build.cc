/*
 * Builds the image build command. It can be called without arguments, but --tag (short -t) is
 * marked required, so its empty default never stands in for a tag.
 */
#include "commands.h"
#include "not_built.h"

namespace tandrel {

std::unique_ptr<cli::Command> buildImage() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "build";
  cmd->short_text = "use buildah build image, reading context from stdin";
  cmd->long_text = "build image and upload to registry";
  cmd->args = cli::ArgsRule::Minimum(0);
  cmd->Flags().String("tag", 't', "", "image tag");
  cmd->Flags().MarkRequired("tag");
  cmd->run = NotBuilt("build");
  return cmd;
}

}  // namespace tandrel
