/* SPDX-License-Identifier: MIT */
/* Lua module `testfork` for the host tests: fork() and waitpid() as a script
   sees them. fork returns the child's id (0 in the child); wait(pid) returns
   "exited", status or "signalled", signal, or nil and the errno text. */
#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lauxlib.h>
#include <lua.h>

static int l_fork(lua_State* L) {
  const pid_t pid = fork();
  if (pid < 0) {
    lua_pushnil(L);
    lua_pushstring(L, strerror(errno));
    return 2;
  }
  lua_pushinteger(L, pid);
  return 1;
}

static int l_wait(lua_State* L) {
  int status = 0;
  const pid_t pid = (pid_t)luaL_checkinteger(L, 1);
  if (waitpid(pid, &status, 0) != pid) {
    lua_pushnil(L);
    lua_pushstring(L, strerror(errno));
    return 2;
  }
  if (WIFEXITED(status)) {
    lua_pushliteral(L, "exited");
    lua_pushinteger(L, WEXITSTATUS(status));
  } else {
    lua_pushliteral(L, "signalled");
    lua_pushinteger(L, WTERMSIG(status));
  }
  return 2;
}

static const luaL_Reg kFunctions[] = {{"fork", l_fork}, {"wait", l_wait}, {NULL, NULL}};

int luaopen_testfork(lua_State* L) {
  luaL_register(L, "testfork", kFunctions);
  return 1;
}
