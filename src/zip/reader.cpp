// The zip reader grows here.
namespace zip {}
