// Preloaded by the node program: the architecture is that of the slice the
// rehearsal's processor runs.
Object.defineProperty(process, "arch", { value: process.env.STANDIN_NODE_ARCH });
