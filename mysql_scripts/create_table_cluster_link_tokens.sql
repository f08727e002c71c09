-- 集群节点令牌：每条安装命令一个，节点首次连接时绑定到其节点ID
create table if not exists `cluster_link_tokens` (
    `token_hash` char(64) not null comment '令牌的SHA-256',
    `sid` char(32) not null default '' comment '绑定的节点ID，空表示尚未连接',
    `create_time` int unsigned not null default 0 comment '生成时间',
    `bind_time` int unsigned not null default 0 comment '绑定时间',
    primary key (`token_hash`),
    key `idx_sid` (`sid`)
) charset=utf8mb4 comment '集群节点令牌';
