# Sourced, from the top of the checkout, by the scripts that write into it.
# Run as root in a clone another user owns (root checking a developer's
# clone), they leave nothing of root's there: at exit, whatever root made in
# the clone is handed to its owner, so that the owner's next run can write
# over it. chown walks the tree without following links.
clone_owner=$(stat -c %u:%g .)
hand_back_to_clone_owner() {
  if [ "$(id -u)" -eq 0 ] && [ "${clone_owner%:*}" != 0 ]; then
    chown -R -P --from=0 "$clone_owner" . ||
      echo "$(basename "$0"): could not give what root made here back to the clone's owner ($clone_owner)" >&2
  fi
}
trap hand_back_to_clone_owner EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
