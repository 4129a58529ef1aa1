export const overlay = "(desktop)";
