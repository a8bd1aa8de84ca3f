namespace jov { int skeleton_placeholder = 0; }
