import "./chunk.js";
console.log("app");
