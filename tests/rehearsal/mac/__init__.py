"""The rehearsal's Mac: stand-ins for Apple's tools, and what they share.

Each tool is a module with main(args). The executables in ../standins/ are
links to tool.py, which picks the module by the name it was called as.
"""
